def test_a_3():
    assert True


def test_b_3():
    assert 3 != 3
