import vornale as vor


def test_other(letter: vor.Fixture[str]):
    assert letter == "b", "letters"
