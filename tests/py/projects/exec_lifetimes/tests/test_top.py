from pathlib import Path

import vornale as vor

LOG = Path(__file__).parents[1] / "events.log"


def log(text: str) -> None:
    with LOG.open("a") as f:
        f.write(text + "\n")


def test_first(per_process: vor.Fixture[str], per_module: vor.Fixture[str], per_test: vor.Fixture[str]):
    log("run first")


def test_second(per_process: vor.Fixture[str], per_module: vor.Fixture[str], per_test: vor.Fixture[str]):
    log("run second")
