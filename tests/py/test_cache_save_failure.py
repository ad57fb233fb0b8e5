"""A run that cannot save its timing cache says so, and leaves no record of failed tests older than
itself: the next `--lf` runs every test (so the test that failed last is among them), never only
the tests that failed before and pass now. The save fails here by a file-size limit (a full disk
fails the same writes) or by a file where the cache folder belongs; the harness runs as root, whom
permissions do not stop."""

from __future__ import annotations

import resource
import shutil
import signal
from pathlib import Path

import pytest

PLANS = [pytest.param(("--serial",), id="serial"), pytest.param(("-n", "2"), id="workers")]

A_FAILS = "def test_a():\n    assert 1 == 2\n\n\ndef test_b():\n    pass\n"
B_FAILS = "def test_a():\n    pass\n\n\ndef test_b():\n    assert 1 == 2\n"


def write_project(root: Path) -> Path:
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_ab.py").write_text(A_FAILS)
    return root


def file_size_limit(limit: int):
    """A pre-exec hook: files may grow to `limit` bytes; a write beyond fails (EFBIG) rather than
    killing the process, as a full disk fails it."""

    def apply() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return apply


def cache_folder_is_a_file(root: Path) -> None:
    shutil.rmtree(root / ".vornale_cache")
    (root / ".vornale_cache").write_text("not a folder\n")


def run(cli_process, root: Path, *args: str, preexec=None) -> tuple[int, str, str]:
    process = cli_process("run", "--color", "never", *args, cwd=root, preexec_fn=preexec)
    out, err = process.communicate(timeout=120)
    return process.returncode, out, err


WARNING = "warning: could not save the timing cache .vornale_cache/timings.json: "


@pytest.mark.parametrize("breaks, reason", [
    pytest.param(None, "File too large", id="file-size-limit"),
    pytest.param(cache_folder_is_a_file, None, id="a-file-where-the-folder-belongs"),
])
@pytest.mark.parametrize("plan", PLANS)
def test_an_unsaved_cache_never_lets_the_next_last_failed_run_go_green(cli_process, tmp_path, breaks, reason, plan):
    root = write_project(tmp_path / "p")
    status, out, err = run(cli_process, root, *plan)
    assert (status, "1 failed" in out, "1 passed" in out) == (1, True, True), out + err
    assert "warning" not in err, err  # a cache that can be written is written without a word

    # test_a passes now, test_b fails, and the run cannot write what it saw.
    (root / "tests" / "test_ab.py").write_text(B_FAILS)
    if breaks is not None:
        breaks(root)
    status, out, err = run(cli_process, root, *plan, preexec=None if breaks else file_size_limit(64))
    assert (status, "1 failed" in out, "1 passed" in out) == (1, True, True), out + err
    warnings = [line for line in err.splitlines() if line.startswith(WARNING)]
    assert len(warnings) == 1, err
    if reason is not None:
        assert warnings[0].startswith(WARNING + reason + ";"), err
    assert warnings[0].endswith("no record of failed tests is kept, so the next --lf runs every test"), err

    # Whatever the next run finds, it is not the record in which only test_a failed.
    status, out, err = run(cli_process, root, *plan, "--lf")
    assert status == 1, out + err
    assert "FAILED" in out and "tests/test_ab.py::test_b" in out, out + err

