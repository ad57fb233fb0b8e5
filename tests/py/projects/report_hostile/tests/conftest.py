import vornale as vor


@vor.fixture
def broken() -> int:
    raise RuntimeError("fixture <broke> & ]]> went away")
