import os


def test_before():
    assert True


def test_die():
    os._exit(1)
