"""`--cov` on a suite large enough that the pre-scan parses its files on threads of their own (each
with an interpreter of its own): measuring coverage reaches none of those interpreters, so the run
ends as without `--cov`, cold on a fresh clone and after an edit, and coverage.py reads its data
afterwards."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from project_files import write_project

PYTHON = Path(sys.executable)
PLANS = [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers"),
         pytest.param([], id="default-plan")]

# Two files of 600 one-line tests are well past the size at which the files are parsed on threads.
TESTS_PER_FILE = 600


def suite_source(module: str, count: int) -> str:
    lines = [f"from pkg.{module} import twice\n\n"]
    lines += [f"def test_{i}(): assert twice({i}) == {2 * i}\n" for i in range(count)]
    return "".join(lines)


def git(*args: str, cwd: Path) -> None:
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=cwd, check=True,
                   capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def upstream(tmp_path_factory) -> Path:
    root = write_project(tmp_path_factory.mktemp("upstream") / "p", {
        "pkg/__init__.py": "",
        "pkg/a.py": "def twice(x):\n    return 2 * x\n",
        "pkg/b.py": "def twice(x):\n    if x < 0:\n        raise ValueError(x)\n    return x + x\n",
        "tests/test_a.py": suite_source("a", TESTS_PER_FILE),
        "tests/test_b.py": suite_source("b", TESTS_PER_FILE),
    })
    git("init", "-q", cwd=root)
    git("add", "-A", cwd=root)
    git("commit", "-q", "-m", "suite", cwd=root)
    return root


def coverage_report(root: Path) -> str:
    r = subprocess.run([str(PYTHON), "-m", "coverage", "report"], cwd=root, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.mark.parametrize("plan", PLANS)
def test_cov_on_a_fresh_clone_and_after_an_edit(tmp_path, cli, upstream, plan):
    root = tmp_path / "clone"
    git("clone", "-q", str(upstream), str(root), cwd=tmp_path)
    total = 2 * TESTS_PER_FILE
    for edit in range(2):
        r = cli("run", *plan, "--cov", cwd=root, timeout=300)
        assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
        assert f"{total} passed" in r.stdout, r.stdout[-3000:]
        assert "free()" not in r.stderr
        report = coverage_report(root)
        rows = {line.split()[0]: line.split()[1:] for line in report.splitlines() if line.startswith("pkg/")}
        assert rows["pkg/a.py"][-1] == "100%" and rows["pkg/b.py"][-1] == "75%", report
        # The edit: both files change, so the next run parses them again.
        for name in ("a", "b"):
            path = root / "tests" / f"test_{name}.py"
            path.write_text(path.read_text() + f"def test_extra_{edit}(): assert twice(1) == 2\n")
        total += 2
