import os

import vornale as vor

LOG = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixture-log.txt")


def log(text: str) -> None:
    with open(LOG, "a", encoding="utf-8") as handle:
        handle.write(f"{os.getpid()} {text}\n")


@vor.fixture(lifetime="process")
def server() -> str:
    log("up server")
    yield "srv"
    log("down server")


@vor.fixture(lifetime="task")
def pool(server: vor.Fixture[str]) -> str:
    log("up pool")
    yield "pool"
    log("down pool")
