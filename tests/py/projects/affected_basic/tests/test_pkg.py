def test_pkg():
    import pkg.util

    assert pkg.util.VALUE == 1
