import vornale as vor


@vor.fixture
def db_session() -> dict:
    return {"rows": []}


@vor.fixture
def client(db_session: vor.Fixture[dict]) -> dict:
    return db_session


@vor.fixture
def never_used() -> int:
    return 1
