import vornale as vor


@vor.fixture
def spare() -> int:
    return 1
