from pathlib import Path

import vornale as vor

LOG = Path(__file__).parents[2] / "events.log"


@vor.fixture(lifetime="package")
def per_package() -> str:
    with LOG.open("a") as f:
        f.write("package up\n")
    yield "pkg"
    with LOG.open("a") as f:
        f.write("package down\n")
