def test_a_1():
    assert True


def test_b_1():
    assert 1 != 3
