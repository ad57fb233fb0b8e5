from shapes import kind


def test_triangle():
    assert kind(3) == "triangle"


def test_square():
    assert kind(4) == "square"
