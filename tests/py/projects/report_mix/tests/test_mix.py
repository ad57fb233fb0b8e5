import vornale as vor


def add(a, b):
    return a + b


def test_ok():
    assert add(1, 1) == 2


def test_bad():
    assert add(1, 2) == 4


@vor.mark.skip(reason="no db")
def test_skip():
    pass


@vor.mark.parametrize(n=[1, 2])
def test_param(n):
    assert n == 1
