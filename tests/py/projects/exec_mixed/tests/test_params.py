import vornale as vor


@vor.mark.parametrize(n=[1, 2, 3, 4])
def test_square(n: int):
    assert n * n < 10


def test_config(config: vor.Fixture[dict[str, str]]):
    assert config["mode"] == "test"
