import vornale as vor


def test_uses_pool(pool: vor.Fixture[str]):
    assert pool == "pool"
