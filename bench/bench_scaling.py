"""How the cost of a test grows with the size of what holds it: one dimension grown at a time.

Dimensions (each size is the number of tests the suite holds, 1,000 to 16,000 by default):
  class     one file, one `class TestBig:` holding SIZE one-line methods
  file      one file holding SIZE module-level test functions
  folder    one folder holding SIZE files of one test each
  cases     one test parametrised over a literal list of SIZE cases
  fixtures  one conftest.py defining SIZE fixtures; SIZE tests in files of 100, each asking for its own
  depth     conftest folders nested SIZE / 100 deep (10 to 160 levels: a path of 16,000 folders is
            longer than any file system takes), each level holding a conftest.py with one fixture and
            a test file of 100 tests that ask for it and for the fixture of the level above

Modes: `warm` (`vornale run --serial` with its caches and bytecode from the run before, beside
`pytest`), `fresh` (both runners from a fresh clone before every run: no bytecode, no run cache),
`n4` (`vornale run -n 4` and `pytest -n 4`, warm) and `auto` (`vornale run`, the automatic plan,
warm, beside `pytest`).

For each dimension, size and mode the table shows vornale's cost per test (the median wall time of
RUNS runs divided by SIZE), that cost relative to the first size's (goal: at most 1.5x at 16,000),
pytest's cost per test and pytest's time divided by vornale's (goal: at least 1.0). The runners
alternate run by run on the same files (pytest reads `@pytest` spellings of the fixtures and cases,
in a tree of its own where they differ).

Environment (to run it quickly):
  BENCH_SCALING_SIZES   comma-separated sizes (default 1000,2000,4000,8000,16000)
  BENCH_SCALING_DIMS    comma-separated dimensions (default all)
  BENCH_SCALING_MODES   comma-separated modes (default warm,fresh,n4,auto)
  BENCH_SCALING_RUNS    runs per runner and figure (default BENCH_RUNS, else 3)
  BENCH_SCALING_PYTEST  0 to leave pytest out
Arguments: dimension names, as BENCH_SCALING_DIMS.
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PY = sys.executable
VORNALE = str(Path(PY).parent / "vornale")
PYTEST = [PY, "-m", "pytest", "-q", "-p", "no:cacheprovider"]


def _list(name: str, default: str) -> list[str]:
    return [part.strip() for part in os.environ.get(name, default).split(",") if part.strip()]


SIZES = [int(s) for s in _list("BENCH_SCALING_SIZES", "1000,2000,4000,8000,16000")]
DIMENSIONS = ["class", "file", "folder", "cases", "fixtures", "depth"]
MODES = ["warm", "fresh", "n4", "auto"]
RUNS = int(os.environ.get("BENCH_SCALING_RUNS", os.environ.get("BENCH_RUNS", "3")))
WITH_PYTEST = os.environ.get("BENCH_SCALING_PYTEST", "1") != "0"
TESTS_PER_FILE = 100  # where a dimension spreads its tests over files, so that no file grows with it
TESTS_PER_LEVEL = 100


# -- suites -------------------------------------------------------------------------------------------

def _project(root: Path) -> Path:
    tests = root / "tests"
    tests.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    return tests


def suite_class(root: Path, size: int, runner: str) -> None:
    body = "".join(f"    def test_{i}(self):\n        assert {i} >= 0\n\n" for i in range(size))
    (_project(root) / "test_big_class.py").write_text(f"class TestBig:\n{body}")


def suite_file(root: Path, size: int, runner: str) -> None:
    body = "".join(f"def test_{i}():\n    assert {i} >= 0\n\n\n" for i in range(size))
    (_project(root) / "test_big_file.py").write_text(body)


def suite_folder(root: Path, size: int, runner: str) -> None:
    tests = _project(root)
    for i in range(size):
        (tests / f"test_f{i:05d}.py").write_text(f"def test_{i}():\n    assert {i} >= 0\n")


def suite_cases(root: Path, size: int, runner: str) -> None:
    cases = ", ".join(str(i) for i in range(size))
    if runner == "vornale":
        text = f"import vornale as vor\n\n\n@vor.mark.parametrize(x=[{cases}])\ndef test_case(x):\n    assert x >= 0\n"
    else:
        text = f"import pytest\n\n\n@pytest.mark.parametrize('x', [{cases}])\ndef test_case(x):\n    assert x >= 0\n"
    (_project(root) / "test_cases.py").write_text(text)


def _fixture(runner: str, name: str, value: str) -> str:
    if runner == "vornale":
        return f"@vor.fixture\ndef {name}() -> int:\n    return {value}\n\n\n"
    return f"@pytest.fixture\ndef {name}():\n    return {value}\n\n\n"


def _header(runner: str) -> str:
    return "import vornale as vor\n\n\n" if runner == "vornale" else "import pytest\n\n\n"


def _request(runner: str, name: str) -> str:
    return f"{name}: vor.Fixture[int]" if runner == "vornale" else name


def suite_fixtures(root: Path, size: int, runner: str) -> None:
    tests = _project(root)
    (tests / "conftest.py").write_text(_header(runner) + "".join(_fixture(runner, f"fix_{i}", str(i))
                                                                 for i in range(size)))
    for start in range(0, size, TESTS_PER_FILE):
        body = "".join(f"def test_{i}({_request(runner, f'fix_{i}')}):\n    assert fix_{i} == {i}\n\n\n"
                       for i in range(start, min(size, start + TESTS_PER_FILE)))
        (tests / f"test_fix_{start // TESTS_PER_FILE:04d}.py").write_text(_header(runner) + body)


def suite_depth(root: Path, size: int, runner: str) -> None:
    folder = _project(root)
    levels = max(1, size // TESTS_PER_LEVEL)
    for level in range(levels):
        folder = folder / "d"
        folder.mkdir()
        (folder / "conftest.py").write_text(_header(runner) + _fixture(runner, f"level_{level}", str(level)))
        above = f"level_{max(0, level - 1)}"
        asks = [f"level_{level}"] + ([above] if level else [])
        params = ", ".join(_request(runner, name) for name in asks)
        body = "".join(f"def test_{level}_{i}({params}):\n    assert level_{level} == {level}\n\n\n"
                       for i in range(TESTS_PER_LEVEL))
        # Each file's name is its own: pytest imports test files by their base name.
        (folder / f"test_level_{level:04d}.py").write_text(_header(runner) + body)


SUITES = {"class": suite_class, "file": suite_file, "folder": suite_folder, "cases": suite_cases,
          "fixtures": suite_fixtures, "depth": suite_depth}
# Dimensions whose files read the same to both runners share one tree.
SHARED = {"class", "file", "folder"}


# -- running ------------------------------------------------------------------------------------------

def fresh_clone(root: Path) -> None:
    for cache in [*root.rglob("__pycache__"), root / ".vornale_cache", root / ".pytest_cache"]:
        shutil.rmtree(cache, ignore_errors=True)


def run_once(argv: list[str], cwd: Path, *, fresh: bool) -> tuple[float, int]:
    if fresh:
        fresh_clone(cwd)
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    started = time.perf_counter()
    status = subprocess.call(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started, status


def commands(mode: str) -> tuple[list[str], list[str]]:
    if mode == "n4":
        return [VORNALE, "run", "-n", "4"], PYTEST + ["-n", "4"]
    if mode == "auto":
        return [VORNALE, "run"], PYTEST
    return [VORNALE, "run", "--serial"], PYTEST


def measure(mode: str, vroot: Path, proot: Path) -> tuple[float, float | None, str]:
    """(vornale's median seconds, pytest's or None, a note on exit statuses that were not 0)."""
    fresh = mode == "fresh"
    vargv, pargv = commands(mode)
    rows = [("vornale", vargv, vroot)] + ([("pytest", pargv, proot)] if WITH_PYTEST else [])
    if not fresh:
        for _, argv, cwd in rows:
            run_once(argv, cwd, fresh=False)
    walls: dict[str, list[float]] = {name: [] for name, _, _ in rows}
    bad: set[str] = set()
    for _ in range(RUNS):
        for name, argv, cwd in rows:
            wall, status = run_once(argv, cwd, fresh=fresh)
            walls[name].append(wall)
            if status != 0:
                bad.add(f"{name} exit {status}")
    v = statistics.median(walls["vornale"])
    p = statistics.median(walls["pytest"]) if WITH_PYTEST else None
    return v, p, ", ".join(sorted(bad))


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main() -> int:
    wanted = sys.argv[1:] or _list("BENCH_SCALING_DIMS", ",".join(DIMENSIONS))
    modes = _list("BENCH_SCALING_MODES", ",".join(MODES))
    unknown = [d for d in wanted if d not in SUITES] + [m for m in modes if m not in MODES]
    if unknown or not SIZES:
        print(f"unknown dimension(s) or mode(s): {', '.join(unknown)}; dimensions {', '.join(DIMENSIONS)}, "
              f"modes {', '.join(MODES)}", file=sys.stderr)
        return 2
    print(f"{os.cpu_count()} cores, load average {load()}, medians of {RUNS} alternating runs; us/test is the wall "
          f"time per test, 'x first' against size {SIZES[0]} (goal <= 1.5), 'vs pytest' = pytest time / vornale time "
          f"(goal >= 1.0)", flush=True)
    with tempfile.TemporaryDirectory(prefix="vornale-scaling-") as tmp:
        for dimension in wanted:
            first: dict[str, float] = {}
            print(f"{dimension}:", flush=True)
            for size in SIZES:
                vroot = Path(tmp) / f"{dimension}-{size}" / "vornale"
                SUITES[dimension](vroot, size, "vornale")
                if dimension in SHARED:
                    proot = vroot
                else:
                    proot = Path(tmp) / f"{dimension}-{size}" / "pytest"
                    SUITES[dimension](proot, size, "pytest")
                for mode in modes:
                    v, p, note = measure(mode, vroot, proot)
                    per_test = v / size * 1e6
                    first.setdefault(mode, per_test)
                    line = (f"  {size:6d} {mode:5}  vornale {v:7.3f} s {per_test:7.1f} us/test "
                            f"{per_test / first[mode]:5.2f}x first")
                    if p is not None:
                        line += f"   pytest {p:7.3f} s {p / size * 1e6:7.1f} us/test  {p / v:5.1f}x vs pytest"
                    if note:
                        line += f"   ({note})"
                    print(f"{line}   load {load()}", flush=True)
                shutil.rmtree(Path(tmp) / f"{dimension}-{size}", ignore_errors=True)
    print(f"{os.cpu_count()} cores, load average at the end {load()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
