import vornale as vor


def test_uses_db(db: vor.Fixture[int]):
    assert db == 1


@vor.mark.parametrize(x=[1, 2])
def test_param(x, db: vor.Fixture[int]):
    pass
