def test_fine():
    assert True


def test_also_fine():
    assert 1 < 2
