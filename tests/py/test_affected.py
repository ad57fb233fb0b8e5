"""`--affected` end to end, in real git repositories made in temporary directories."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

PROJECTS = Path(__file__).parent / "projects"
run_vornale = None


@pytest.fixture(autouse=True)
def _runner(cli):
    """The shared command-line runner, taken from the `cli` fixture."""
    global run_vornale
    run_vornale = cli

GIT_ENV = {
    "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
    "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid",
    "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
}


def git(root: Path, *args: str) -> None:
    subprocess.run(["git", *args], cwd=root, check=True, capture_output=True, env={**os.environ, **GIT_ENV})


@pytest.fixture
def repo(project) -> Path:
    root = project("affected_basic")
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "start")
    return root


def run_affected(root: Path, *args: str, env: dict[str, str] | None = None):
    """Runs with a JUnit report beside the repository; answers the result and the test names that ran."""
    report = root.parent / "report.xml"
    report.unlink(missing_ok=True)
    result = run_vornale("run", "--junit-xml", str(report), *args, cwd=root, env=env)
    text = report.read_text(encoding="utf-8") if report.exists() else ""
    names = {"test_alpha", "test_pkg", "test_mylib", "test_unit", "test_new"}
    return result, {name for name in names if f'name="{name}"' in text}


def touch(root: Path, rel: str, text: str = "\n# changed\n") -> None:
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(text)


@pytest.mark.parametrize(
    "changes, expected",
    [
        (["tests/test_a.py"], {"test_alpha"}),
        # Everything below a changed conftest.py.
        (["tests/unit/conftest.py"], {"test_unit"}),
        # An import inside a function counts; a module of the same package that no test reaches
        # selects nothing.
        (["pkg/util.py"], {"test_pkg"}),
        (["pkg/other.py"], set()),
        # src layout: src/mylib/core.py also reads as mylib.core.
        (["src/mylib/core.py"], {"test_mylib"}),
        # A file git does not track yet is a change too.
        (["tests/test_new.py"], {"test_new"}),
        (["tests/test_a.py", "pkg/util.py"], {"test_alpha", "test_pkg"}),
        # The project file switches the filter off.
        (["pyproject.toml"], {"test_alpha", "test_pkg", "test_mylib", "test_unit"}),
    ],
)
def test_selection(repo, changes, expected):
    for rel in changes:
        touch(repo, rel, "\ndef test_new():\n    assert True\n" if rel.endswith("test_new.py") else "\n# changed\n")
    result, ran = run_affected(repo, "--affected")
    assert result.returncode == 0, result.stdout + result.stderr
    assert ran == expected
    assert f"{len(expected)} passed" in result.stdout if expected else "passed" not in result.stdout


def test_empty_selections(repo):
    result = run_vornale("run", "--affected", cwd=repo)
    assert (result.returncode, result.stderr) == (0, "affected: 0 of 4 test files selected [base: HEAD]\n"
                                                     "  (no files changed)\n")
    run_vornale("run", cwd=repo)  # leaves the timing cache behind, which is not a change
    result = run_vornale("run", "--affected", cwd=repo)
    assert (result.returncode, result.stderr) == (0, "affected: 0 of 4 test files selected [base: HEAD]\n"
                                                     "  (no files changed)\n")
    assert "passed" not in result.stdout
    touch(repo, "README.md")
    touch(repo, "notes.txt")
    result = run_vornale("run", "--affected", cwd=repo)
    assert (result.returncode, result.stderr) == (0, "affected: 0 of 4 test files selected [base: HEAD]\n"
                                                     "  (2 files changed, 2 non-Python ignored)\n")


def test_base_reference_and_diagnostics(repo):
    touch(repo, "pkg/util.py")
    touch(repo, "tests/test_a.py")
    git(repo, "commit", "-qam", "change")
    result, ran = run_affected(repo, "-v", "--affected=HEAD~1")
    assert result.returncode == 0, result.stderr
    assert ("affected: 2 of 4 test files selected (direct: 1, conftest: 0, import: 1) [base: HEAD~1]\n"
            in result.stderr)
    assert ran == {"test_alpha", "test_pkg"}

    full = run_vornale("run", "-vv", "--affected=HEAD~1", cwd=repo)
    assert full.returncode == 0, full.stderr
    assert (
        "\nStage 1: Git Diff (base: HEAD~1)\n  Changed files: 2\n"
        "\nStage 2: Classification\n  conftest.py: 0\n  Python source: 2 (pkg/util.py, tests/test_a.py)\n"
        "  Non-Python (ignored): 0\n"
        "\nStage 3: Direct Matches\n  ✓ tests/test_a.py (file itself changed)\n"
        "\nStage 4: Conftest Impact\n  (no conftest files changed)\n"
        "\nStage 5: Import Graph\n  ✓ tests/test_pkg.py — via: pkg.util\n  ... and 2 more not affected\n"
        "\nSummary: 2 of 4 test files affected\n  Direct: 1, Conftest: 0, Import: 1\n"
    ) in full.stderr

    quiet = run_vornale("run", "--affected=HEAD~1", cwd=repo)
    assert "affected:" not in quiet.stderr and "2 passed" in quiet.stdout


def test_reference_that_looks_like_an_option_is_refused(repo):
    target = repo / "written-by-git"
    result = run_vornale("run", f"--affected=--output={target}", cwd=repo)
    assert result.returncode == 4
    assert result.stderr == (f"error: invalid --affected reference '--output={target}': "
                             "a reference cannot begin with '-'\n")
    assert not target.exists()


def test_failures_fall_back_to_running_everything(repo, tmp_path):
    result = run_vornale("run", "--affected=no-such-ref", cwd=repo)
    assert result.returncode == 0
    # git's message stays inside the one warning line.
    warning = result.stderr.splitlines()[0]
    assert warning.startswith("warning: --affected filtering failed (git command failed: ")
    assert warning.endswith("), running all tests")
    assert "no-such-ref" in warning
    assert "4 passed" in result.stdout

    outside = tmp_path / "outside" / "affected_basic"  # never made a repository
    shutil.copytree(PROJECTS / "affected_basic", outside)
    (outside / ".git").mkdir(exist_ok=True)  # an empty .git stops git's search without being a repository
    result = run_vornale("run", "--affected", cwd=outside, env={"GIT_CEILING_DIRECTORIES": str(outside.parent)})
    assert result.returncode == 0
    assert ("warning: --affected filtering failed (--affected requires a git repository), running all tests\n"
            in result.stderr)
    assert "4 passed" in result.stdout


def test_a_changed_test_below_a_changed_conftest_counts_once_as_direct(repo):
    touch(repo, "tests/unit/conftest.py")
    touch(repo, "tests/unit/test_u.py")
    result, ran = run_affected(repo, "-v", "--affected")
    assert result.returncode == 0, result.stderr
    assert ran == {"test_unit"}
    assert "affected: 1 of 4 test files selected (direct: 1, conftest: 0, import: 0) [base: HEAD]\n" in result.stderr
