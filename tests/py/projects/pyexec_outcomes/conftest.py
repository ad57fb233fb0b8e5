import vornale as vor


@vor.fixture
def numbers() -> list:
    return [1, 2, 3]
