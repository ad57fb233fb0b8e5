import vornale as vor

vor_mark = vor.mark.slow


def helper():
    return 1


def test_one():
    assert helper() == 1


@vor.mark.skip(reason="not today")
def test_skipped():
    assert False


@vor.mark.parametrize(x=[1, 2], y=["a"])
def test_params(x: int, y: str):
    assert x in (1, 2) and y == "a"


async def test_async():
    assert True


class TestGroup:
    @vor.mark.xfail(reason="known")
    def test_method(self):
        assert 1 == 2

    @vor.mark.db
    def test_uses_conn(self, conn: vor.Fixture["conn"], settings: vor.Fixture[dict]):
        assert conn is not None
