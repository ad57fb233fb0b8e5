from pathlib import Path

import vornale as vor

LOG = Path(__file__).parents[2] / "events.log"


def log(text: str) -> None:
    with LOG.open("a") as f:
        f.write(text + "\n")


def test_p2(per_package: vor.Fixture[str], per_task: vor.Fixture[str]):
    log("run p2")
