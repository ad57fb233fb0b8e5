def test_inner_one():
    assert True


def test_inner_two():
    assert 2 > 3
