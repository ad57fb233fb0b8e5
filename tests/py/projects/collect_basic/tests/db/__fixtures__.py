import vornale as vor


@vor.fixture(lifetime="package")
def schema() -> list:
    return []
