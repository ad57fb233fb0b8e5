"""Conventions the tools around a test runner rely on: TERM=dumb, the colour-forcing variables, a cache
folder git leaves alone, and a cache that moves with its project."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from test_report_tty import final_screen, run_on_pty

CURSOR = re.compile(rb"\x1b\[[0-9;?]*[A-HJKSTfhlsu]")
SGR = re.compile(r"\x1b\[[0-9;]*m")


def test_a_dumb_terminal_gets_no_cursor_escapes(project):
    root = project("report_slow")
    status, raw = run_on_pty(["run", "--serial"], root, env={"TERM": "dumb"})
    assert status == 1, raw
    assert not CURSOR.search(raw), raw
    assert b"\x1b[" not in raw, "a dumb terminal gets no colour either"
    screen = final_screen(raw)
    assert "  1 failed · 2 passed" in "\n".join(screen)
    # The same run on a capable terminal draws the bar in place.
    status, raw = run_on_pty(["run", "--serial"], root, env={"TERM": "xterm"})
    assert status == 1 and b"\r\x1b[K" in raw, raw


@pytest.mark.parametrize(
    "env, coloured",
    [
        ({}, False),
        ({"FORCE_COLOR": "1"}, True),
        ({"FORCE_COLOR": "0"}, True),  # present and not empty, whatever its value
        ({"FORCE_COLOR": ""}, False),
        ({"CLICOLOR_FORCE": "1"}, True),
        ({"CLICOLOR_FORCE": "0"}, False),
    ],
    ids=["plain", "force-1", "force-0", "force-empty", "clicolor-force", "clicolor-force-0"],
)
def test_colour_forced_without_a_terminal(project, cli, env, coloured):
    root = project("report_slow")
    result = cli("run", "--serial", cwd=root, env=env)
    assert result.returncode == 1, result.stdout + result.stderr
    assert bool(SGR.search(result.stdout)) == coloured, result.stdout
    assert "1 failed" in SGR.sub("", result.stdout)
    # `--color never` still wins over the environment.
    never = cli("run", "--serial", "--color", "never", cwd=root, env=env)
    assert not SGR.search(never.stdout), never.stdout


GIT_ENV = {
    "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
    "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid",
    "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
}


def git(root: Path, *args: str) -> str:
    done = subprocess.run(["git", *args], cwd=root, check=True, capture_output=True, text=True,
                          env={**os.environ, **GIT_ENV})
    return done.stdout


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
def test_git_never_picks_up_the_cache_folder(tmp_path, cli):
    root = make_project(tmp_path / "repo")
    # Compiled files beside the sources are ignored as every Python project ignores them: they are
    # written where the environment lets the run write bytecode.
    (root / ".gitignore").write_text("__pycache__/\n")
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "start")
    assert cli("run", "--serial", cwd=root).returncode == 0
    cache = root / ".vornale_cache"
    assert (cache / ".gitignore").read_text().splitlines()[-1] == "*"
    assert not list(cache.glob("*.tmp*")), "the .gitignore is written whole"
    assert git(root, "status", "--porcelain", "--untracked-files=all") == ""
    git(root, "add", "-A")
    assert git(root, "diff", "--cached", "--name-only") == ""
    # `--affected` sees no change either: nothing to run.
    result = cli("run", "--serial", "--affected", cwd=root)
    assert "test_a" not in result.stdout, result.stdout

    # A .gitignore the user changed is left as it is.
    (cache / ".gitignore").write_text("timings.json\n")
    assert cli("run", "--serial", cwd=root).returncode == 0
    assert (cache / ".gitignore").read_text() == "timings.json\n"


def make_project(root: Path) -> Path:
    files = {
        "pyproject.toml": '[tool.vornale]\ntestpaths = ["tests"]\n',
        "tests/__fixtures__.py": "import vornale as vor\n\n@vor.fixture()\ndef base() -> int:\n    return 2\n",
        "tests/test_a.py": (
            'print("MODULE A IMPORTED")\nimport vornale as vor\n\n'
            "def test_a(base: vor.Fixture[int]):\n    assert base == 2\n\n"
            "def test_flip():\n    import os\n    assert not os.environ.get('FLIP')\n"
        ),
    }
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def imported_at_collection(result) -> bool:
    # Collected afresh, the module is imported before the run announces its items; cached items import
    # it only when its first test runs.
    return result.stdout.index("MODULE A IMPORTED") < result.stdout.index("collected")


def test_a_cache_moved_with_its_project_is_used_not_rebuilt(tmp_path, cli):
    first_place = make_project(tmp_path / "checkout-1" / "p")
    failed = cli("run", "--serial", cwd=first_place, env={"FLIP": "1"})
    assert failed.returncode == 1 and imported_at_collection(failed), failed.stdout + failed.stderr

    # The CI cache restored at another checkout path: the whole tree moved, the files unchanged.
    (tmp_path / "checkout-2").mkdir()
    moved = tmp_path / "checkout-2" / "p"
    first_place.rename(moved)
    again = cli("run", "--serial", "--failed", "only", cwd=moved)
    assert again.returncode == 0, again.stdout + again.stderr
    # The last failure is known at the new path, and the module's items come from the cache.
    assert "collected 1 item" in again.stdout and not imported_at_collection(again), again.stdout
    data = (moved / ".vornale_cache" / "timings.json").read_text()
    assert str(tmp_path) not in data and '"./tests/test_a.py::test_flip"' in data
    assert str(tmp_path).encode() not in (moved / ".vornale_cache" / "prescan").read_bytes()
