import vornale as vor


@vor.fixture
def answer() -> int:
    return 42
