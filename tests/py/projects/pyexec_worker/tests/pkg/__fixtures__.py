from pathlib import Path

import vornale as vor

LOG = Path(__file__).parents[2] / "events.log"


@vor.fixture(lifetime="package")
def pkg_res() -> str:
    with LOG.open("a") as f:
        f.write("pkg up\n")
    yield "pkg"
    with LOG.open("a") as f:
        f.write("pkg down\n")
