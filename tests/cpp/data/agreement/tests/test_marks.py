import vornale
import vornale as vor
from conftest import Db
from vornale import Fixture, mark

vor_mark = [vor.mark.slow, mark.net(reason="wire"), "not a mark"]


@vor.mark.skip(reason="later")
@vornale.mark.db
def test_plain():
    pass


@vor.mark.timeout(5)
@vor.mark.xfail(reason="bug", strict=True)
@vor.mark.parametrize(x=[1, 2], y=["a"])
@vor.parametrize(z=[None])
def test_parametrised(x, y, z, db: vor.Fixture[Db]):
    pass


@mark.parametrize(n=[3, 4])
def test_mark_alias(n, conn: Fixture[Db], port: vornale.Fixture["port"]):
    pass


@vor.mark.inprocess
async def test_async(db: Fixture[Db], *, port: vor.Fixture[int]):
    pass


class TestGroup:
    @vor.mark.slow
    def test_method(self, db: vor.Fixture[Db]):
        pass

    async def test_async_method(self):
        pass

    def helper(self):
        pass


def helper():
    pass
