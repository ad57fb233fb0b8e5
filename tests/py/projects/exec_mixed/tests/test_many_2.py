def test_a_2():
    assert True


def test_b_2():
    assert 2 != 3
