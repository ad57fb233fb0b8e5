import vornale as vor

from tests.__fixtures__ import log


@vor.fixture(lifetime="package")
def schema(pool: vor.Fixture[str]) -> str:
    log("up schema")
    yield "schema"
    log("down schema")


@vor.fixture(lifetime="module")
def table(schema: vor.Fixture[str]) -> str:
    log("up table")
    yield "table"
    log("down table")


@vor.fixture
def row(table: vor.Fixture[str]) -> str:
    log("up row")
    yield "row"
    log("down row")
