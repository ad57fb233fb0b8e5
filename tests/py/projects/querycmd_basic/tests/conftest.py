import vornale as vor


@vor.fixture
def db() -> int:
    """The database, with a comma."""
    return 1


@vor.fixture(shared=True)
def unused() -> str:
    return "x"
