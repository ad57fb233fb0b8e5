"""A worker starts lean: before and while it runs plain tests it loads none of the modules it has no use
for, and what it leaves out still answers exactly as before."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from vornale._bridge import worker

# Each of these costs a noticeable share of a worker's start; plain tests need none of them.
NOT_NEEDED = ("json", "re", "contextlib", "tomllib", "functools", "collections")


def test_a_worker_running_plain_tests_loads_nothing_it_does_not_use(tmp_path: Path, cli) -> None:
    (tmp_path / "pyproject.toml").write_text("[project]\nname = 'lean'\n\n[tool.vornale]\ntimeout = 60\n")
    (tmp_path / "tests").mkdir()
    for name in ("a", "b"):
        (tmp_path / "tests" / f"test_{name}.py").write_text(
            "import sys\n\n"
            f"def test_lean():\n    assert [m for m in {NOT_NEEDED!r} if m in sys.modules] == []\n\n"
            "def test_fails():\n    assert 1 == 2\n")
    result = cli("run", "-n", "2", cwd=tmp_path, env={"NO_COLOR": "1"})
    assert result.returncode == 1, result.stdout + result.stderr
    assert "2 failed" in result.stdout and "2 passed" in result.stdout
    assert "assert 1 == 2" in result.stdout


@pytest.mark.parametrize("text, expected", [
    (None, "asyncio"),
    ("[tool.vornale]\n", "asyncio"),
    ("[tool.vornale]\nasync_backend = 'trio'\n", "trio"),
    ('tool.vornale.async_backend = "trio"\n', "trio"),
    ('[tool.vornale]\n"async\\u005fbackend" = "trio"\n', "trio"),  # spelt with an escape
    ("[tool.vornale]\nasync_backend = ''\n", "asyncio"),
    ("[tool.vornale]\nasync_backend = 3\n", "asyncio"),
    ("[tool.vornale\nasync_backend = 'trio'\n", "asyncio"),  # not TOML
    ("tool = 1\nasync_backend = 'x'\n", "asyncio"),  # a `tool` that is no table
    ("tool = 1\n", "asyncio"),
    (b"[tool.vornale]\nasync_backend = '\xff'\n", "asyncio"),  # not UTF-8
])
def test_the_async_backend_is_read_from_pyproject(tmp_path: Path, text, expected) -> None:
    if isinstance(text, bytes):
        (tmp_path / "pyproject.toml").write_bytes(text)
    elif text is not None:
        (tmp_path / "pyproject.toml").write_text(text)
    assert worker.async_backend_name(str(tmp_path)) == expected


def test_a_pyproject_that_is_a_fifo_is_not_waited_on(tmp_path: Path) -> None:
    os.mkfifo(tmp_path / "pyproject.toml")
    code = f"from vornale._bridge import worker\nprint(worker.async_backend_name({str(tmp_path)!r}))"
    # In a process of its own, so that a reader that blocks fails the test instead of hanging the run.
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "asyncio\n"), result.stderr
