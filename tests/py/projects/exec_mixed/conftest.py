import vornale as vor


@vor.fixture(lifetime="module")
def numbers() -> list[int]:
    return [1, 2, 3]


@vor.fixture(lifetime="process")
def config() -> dict[str, str]:
    return {"mode": "test"}
