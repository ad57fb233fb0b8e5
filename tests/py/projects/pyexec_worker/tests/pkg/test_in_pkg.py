from pathlib import Path

import vornale as vor

LOG = Path(__file__).parents[2] / "events.log"


def test_pkg(pkg_res: vor.Fixture[str]):
    with LOG.open("a") as f:
        f.write("pkg test runs\n")
    assert pkg_res == "pkg"
