import vornale as vor


def test_one(row: vor.Fixture[str]):
    assert row == "row"


@vor.mark.parametrize(n=[1, 2])
def test_two(row: vor.Fixture[str], n: int):
    assert n in (1, 2)
