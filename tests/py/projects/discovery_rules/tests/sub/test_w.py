def test_weighted():
    x = 1
