from pathlib import Path

import vornale as vor

LOG = Path(__file__).with_name("events.log")


def log(text: str) -> None:
    with LOG.open("a") as f:
        f.write(text + "\n")


@vor.fixture(lifetime="process")
def proc() -> str:
    log("proc up")
    yield "proc"
    log("proc down")


@vor.fixture(lifetime="module")
def mod_res() -> str:
    log("mod up")
    yield "mod"
    log("mod down")
    raise RuntimeError("module cleanup broke")
