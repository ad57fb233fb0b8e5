def test_a_4():
    assert True


def test_b_4():
    assert 4 != 3
