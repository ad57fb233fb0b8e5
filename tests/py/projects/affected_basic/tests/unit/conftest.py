import vornale as vor


@vor.fixture
def unit_value() -> int:
    return 5
