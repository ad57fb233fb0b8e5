import vornale as vor


@vor.fixture
def spare() -> int:
    return 1


@vor.fixture
def letter() -> str:
    return "b"
