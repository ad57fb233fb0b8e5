from dataclasses import dataclass


@dataclass
class Point:
    x: int
    y: int


def helper(value):
    raise ValueError(f"bad value {value}")


def test_locals():
    count = 5
    assert count == 6


def test_list():
    assert [1, 2, 3] == [1, 2, 4]


def test_text():
    assert "a\nb\n" == "a\nc\n"


def test_fields():
    assert Point(1, 2) == Point(1, 3)


def test_trace():
    helper(7)
