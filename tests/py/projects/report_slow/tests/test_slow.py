import time


def test_fast():
    assert True


def test_slow_one():
    time.sleep(0.5)


def test_fails():
    assert 1 + 1 == 3
