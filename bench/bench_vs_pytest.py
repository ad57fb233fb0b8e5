"""vornale beside pytest (and pytest-xdist) on generated suites, run alternately on the same files.

Suites:
  serial     10,000 trivial tests in 500 files: `vornale run --serial` vs `pytest`
  cold       the same with PYTHONDONTWRITEBYTECODE=1 and no bytecode caches: every module is rewritten
             and compiled on every run, by both runners
  collect    the same files, collection only: `vornale query tests --count` vs `pytest --collect-only -q`
  collect100k  100,000 trivial tests in 5,000 files, collection only (as `collect`)
  fixtures   8,000 tests using process, module and test fixtures, each runner's own API, serial
  sleep      400 tests that sleep 10 ms each, in 40 files: `vornale run -n 8` vs `pytest -n 8`
  startup    10 tests in 2 files: `vornale run` vs `pytest`

Every suite is warmed once per runner (bytecode and run caches written), then timed RUNS times with the
two runners alternating; the table shows the medians and pytest's time divided by vornale's. Memory:
peak resident memory of a 100,000-test collection-only run of each runner, and of a 100,000-test
`vornale run` (summed over the runner and every process it starts).
The core count and the load average are printed with the figures: on a shared machine quote them.
Arguments: suite names to run only those (also `memory`). Environment: BENCH_RUNS (default 5).
"""

from __future__ import annotations

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
CORES = os.cpu_count() or 1
sys.path.insert(0, str(Path(__file__).parent))
from bench_workers import generate, tree_rss_kb  # noqa: E402

PY = sys.executable
VORNALE = str(Path(PY).parent / "vornale")
PYTEST = [PY, "-m", "pytest", "-p", "no:cacheprovider"]


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


# -- suites -------------------------------------------------------------------------------------

def trivial(root: Path, files: int, per_file: int, body: str = "assert 1 + 1 == 2") -> None:
    generate(root, files, per_file, body)


FIXTURE_FILES = 400
FIXTURE_TESTS = 20

VORNALE_HOME = '''import vornale as vor


class Db:
    def __init__(self) -> None:
        self.rows = [1, 2, 3]


@vor.fixture(lifetime="process")
def db() -> Db:
    return Db()
'''

VORNALE_FIXTURE_MODULE = '''import vornale as vor
from __fixtures__ import Db


@vor.fixture(lifetime="module")
def table(db: vor.Fixture[Db]) -> list[int]:
    return list(db.rows)


@vor.fixture
def row(table: vor.Fixture[list[int]]) -> int:
    return table[0]

'''

PYTEST_HOME = '''import pytest


class Db:
    def __init__(self):
        self.rows = [1, 2, 3]


@pytest.fixture(scope="session")
def db():
    return Db()
'''

PYTEST_FIXTURE_MODULE = '''import pytest


@pytest.fixture(scope="module")
def table(db):
    return list(db.rows)


@pytest.fixture
def row(table):
    return table[0]

'''


def fixture_suite(root: Path, runner: str) -> None:
    tests = root / "tests"
    tests.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    if runner == "vornale":
        (tests / "__fixtures__.py").write_text(VORNALE_HOME)
        module, signature = VORNALE_FIXTURE_MODULE, "row: vor.Fixture[int], db: vor.Fixture[Db]"
    else:
        (tests / "conftest.py").write_text(PYTEST_HOME)
        module, signature = PYTEST_FIXTURE_MODULE, "row, db"
    for f in range(FIXTURE_FILES):
        parts = [module]
        for t in range(FIXTURE_TESTS):
            parts.append(f"\ndef test_{f}_{t}({signature}):\n    assert row == db.rows[0]\n\n")
        (tests / f"test_fix_{f:04d}.py").write_text("".join(parts))


# -- running --------------------------------------------------------------------------------------

def run_once(argv: list[str], cwd: Path, *, bytecode: bool = True) -> tuple[float, str, int, int]:
    """(wall seconds, output, exit status, peak resident memory of the runner process in KiB)."""
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    if not bytecode:
        env["PYTHONDONTWRITEBYTECODE"] = "1"
    started = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, out.decode(errors="replace"), proc.returncode, usage.ru_maxrss


def tree_peak_mib(argv: list[str], cwd: Path) -> tuple[int, int]:
    """(peak summed resident memory in MiB of the runner and its children, exit status)."""
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, tree_rss_kb(proc.pid))
        time.sleep(0.02)
    return peak // 1024, proc.returncode


def count_of(runner: str, out: str) -> str:
    if runner == "vornale":
        numbers = re.findall(r"(\d+) passed", out) or re.findall(r"^(\d+) tests?$", out, re.M)
    else:
        numbers = re.findall(r"(\d+) passed", out) or re.findall(r"(\d+) tests? collected", out)
    return numbers[-1] if numbers else "?"


RESULTS: list[tuple[str, float, float, float]] = []


def compare(name: str, goal: float | None, vornale: tuple[list[str], Path], pytest: tuple[list[str], Path],
            *, bytecode: bool = True) -> None:
    """Warm both, then alternate RUNS times; print medians and the ratio pytest / vornale."""
    for argv, cwd in (vornale, pytest):
        run_once(argv, cwd, bytecode=bytecode)
    times: dict[str, list[float]] = {"vornale": [], "pytest": []}
    info: dict[str, tuple[str, int, int]] = {}
    for _ in range(RUNS):
        for runner, (argv, cwd) in (("vornale", vornale), ("pytest", pytest)):
            wall, out, status, rss = run_once(argv, cwd, bytecode=bytecode)
            times[runner].append(wall)
            info[runner] = (count_of(runner, out), status, rss)
    v, p = statistics.median(times["vornale"]), statistics.median(times["pytest"])
    ratio = p / v
    RESULTS.append((name, v, p, ratio))
    verdict = "(no goal)" if goal is None else f"goal >= {goal}x " + ("holds" if ratio >= goal else "misses")
    print(f"{name:12} vornale {v:7.3f} s ({info['vornale'][0]:>6} tests, exit {info['vornale'][1]}, "
          f"{info['vornale'][2] // 1024} MiB)   pytest {p:7.3f} s ({info['pytest'][0]:>6}, exit {info['pytest'][1]}, "
          f"{info['pytest'][2] // 1024} MiB)   {ratio:5.1f}x  {verdict}   load {load()}", flush=True)


def floor(root: Path) -> float:
    code = ("import importlib.util, pathlib\n"
            "for path in sorted(pathlib.Path('tests').glob('test_*.py')):\n"
            "    found = importlib.util.spec_from_file_location(path.stem, path)\n"
            "    mod = importlib.util.module_from_spec(found)\n"
            "    found.loader.exec_module(mod)\n"
            "    for name, fn in list(vars(mod).items()):\n"
            "        if name.startswith('test_') and callable(fn):\n"
            "            fn()\n")
    run_once([PY, "-c", code], root)
    return statistics.median(run_once([PY, "-c", code], root)[0] for _ in range(RUNS))


def main() -> int:
    names = ["serial", "cold", "collect", "collect100k", "fixtures", "sleep", "startup", "memory"]
    wanted = sys.argv[1:] or names
    unknown = [n for n in wanted if n not in names]
    if unknown:
        print(f"unknown suite(s): {', '.join(unknown)}; choose from {', '.join(names)}", file=sys.stderr)
        return 2
    print(f"{CORES} cores, load average {load()}, medians of {RUNS} alternating runs, "
          f"ratio = pytest time / vornale time", flush=True)
    with tempfile.TemporaryDirectory(prefix="vornale-vs-pytest-") as tmp:
        base = Path(tmp)
        if "cold" in wanted:
            root = base / "cold"
            trivial(root, 500, 20)
            compare("cold", None, ([VORNALE, "run", "--serial"], root), (PYTEST + ["-q"], root), bytecode=False)
        if {"serial", "collect"} & set(wanted):
            root = base / "trivial"
            trivial(root, 500, 20)
            if "serial" in wanted:
                print(f"{'floor':12} import every module and call every test: {floor(root):.3f} s", flush=True)
                compare("serial", 15, ([VORNALE, "run", "--serial"], root), (PYTEST + ["-q"], root))
            if "collect" in wanted:
                compare("collect", 25, ([VORNALE, "query", "tests", "--count"], root),
                        (PYTEST + ["--collect-only", "-q"], root))
        if {"collect100k", "memory"} & set(wanted):
            root = base / "large"
            trivial(root, 5000, 20)
            if "collect100k" in wanted:
                compare("collect100k", 30, ([VORNALE, "query", "tests", "--count"], root),
                        (PYTEST + ["--collect-only", "-q"], root))
            if "memory" in wanted:
                for label, argv in (("vornale query tests --count", [VORNALE, "query", "tests", "--count"]),
                                    ("pytest --collect-only -q", PYTEST + ["--collect-only", "-q"]),
                                    ("vornale run (100,000 tests)", [VORNALE, "run"])):
                    peak, status = tree_peak_mib(argv, root)
                    print(f"memory       {label:30} peak {peak:6d} MiB (exit {status})   load {load()}", flush=True)
        if "fixtures" in wanted:
            vroot, proot = base / "fix_vornale", base / "fix_pytest"
            fixture_suite(vroot, "vornale")
            fixture_suite(proot, "pytest")
            compare("fixtures", 15, ([VORNALE, "run", "--serial"], vroot), (PYTEST + ["-q"], proot))
        if "sleep" in wanted:
            root = base / "sleep"
            trivial(root, 40, 10, "time.sleep(0.01)")
            compare("sleep -n 8", 2.8, ([VORNALE, "run", "-n", "8"], root), (PYTEST + ["-q", "-n", "8"], root))
        if "startup" in wanted:
            root = base / "small"
            trivial(root, 2, 5)
            compare("startup", 5, ([VORNALE, "run"], root), (PYTEST + ["-q"], root))
    print(f"{CORES} cores, load average at the end {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
