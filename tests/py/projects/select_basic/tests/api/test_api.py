import vornale as vor


def tag(fn):
    return fn


@tag
def test_e():
    assert True


@vor.mark.parametrize(x=[1, 2])
def test_p(x):
    assert x
