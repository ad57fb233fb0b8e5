from pathlib import Path

import vornale as vor

LOG = Path(__file__).with_name("events.log")


def log(text: str) -> None:
    with LOG.open("a") as f:
        f.write(text + "\n")


@vor.fixture
def per_test() -> str:
    log("test up")
    yield "t"
    log("test down")


@vor.fixture(lifetime="module")
def per_module() -> str:
    log("module up")
    yield "m"
    log("module down")


@vor.fixture(lifetime="task")
def per_task() -> str:
    log("task up")
    yield "k"
    log("task down")


@vor.fixture(lifetime="process")
def per_process() -> str:
    log("process up")
    yield "p"
    log("process down")
