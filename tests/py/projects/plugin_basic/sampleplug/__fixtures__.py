import vornale as vor


@vor.fixture
def sample_value() -> int:
    return 42
