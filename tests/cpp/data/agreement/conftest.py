import vornale as vor


class Db:
    pass


@vor.fixture(lifetime="module")
def db() -> Db:
    return Db()


@vor.fixture
def port() -> int:
    return 5432
