import vornale as vor


class Conn:
    pass


@vor.fixture(lifetime="process")
def conn() -> Conn:
    return Conn()
