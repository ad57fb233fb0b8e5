from pathlib import Path

MARK = Path(__file__).parents[1] / "attempted"


def test_passes_second_time():
    first = not MARK.exists()
    MARK.touch()
    assert not first


def test_always_fails():
    assert 1 == 2


def test_fine():
    assert True
