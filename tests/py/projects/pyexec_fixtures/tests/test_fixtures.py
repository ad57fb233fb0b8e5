from pathlib import Path

import vornale as vor

LOG = Path(__file__).parents[1] / "events.log"


def log(text: str) -> None:
    with LOG.open("a") as f:
        f.write(text + "\n")


def test_uses(per_test: vor.Fixture[str]):
    log("test_uses runs")
    assert per_test == "conn+t"


def test_setup_error(broken_setup: vor.Fixture[int]):
    pass


def test_teardown_error(broken_teardown: vor.Fixture[int]):
    pass


def test_teardown_error_after_failure(broken_teardown: vor.Fixture[int]):
    assert False, "body failed"


def test_skip_in_fixture(skipping: vor.Fixture[int]):
    pass


def test_tmp_passes(tmp_dir: vor.Fixture[vor.TempDir]):
    (tmp_dir / "f.txt").write_text("x")
    log(f"tmp {tmp_dir.path}")


def test_tmp_fails(tmp_dir: vor.Fixture[vor.TempDir]):
    log(f"tmp {tmp_dir.path}")
    assert False, "keep me"
