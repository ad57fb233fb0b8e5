from pathlib import Path

import vornale as vor

LOG = Path(__file__).with_name("events.log")


def log(text: str) -> None:
    with LOG.open("a") as f:
        f.write(text + "\n")


@vor.fixture(lifetime="module")
def conn() -> str:
    log("conn up")
    yield "conn"
    log("conn down")


@vor.fixture
def per_test(conn: vor.Fixture[str]) -> str:
    log("per_test up")
    yield conn + "+t"
    log("per_test down")


@vor.fixture
def broken_setup() -> int:
    raise RuntimeError("cannot connect")


@vor.fixture
def broken_teardown() -> int:
    yield 1
    raise ValueError("cleanup failed")


@vor.fixture
def skipping() -> int:
    vor.skip("no database here")
