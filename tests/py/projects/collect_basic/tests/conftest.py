import vornale as vor


@vor.fixture
def settings() -> dict:
    return {"mode": "test"}
