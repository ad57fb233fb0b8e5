import vornale as vor


@vor.mark.slow
def test_a():
    assert True


def test_b():
    assert True
