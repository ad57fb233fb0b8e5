import vornale as vor


def test_unit(unit_value: vor.Fixture[int]):
    assert unit_value == 5
