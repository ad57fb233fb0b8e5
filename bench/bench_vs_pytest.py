"""vornale beside pytest (and pytest-xdist) on generated suites, run alternately on the same files.

Suites:
  serial     10,000 trivial tests in 500 files: `vornale run --serial` vs `pytest`; then both again with
             `PYTHONDONTWRITEBYTECODE=1` (as many CI and container images set it), from a tree
             without `__pycache__`
  cold       the same as a fresh clone: before every run of either runner the tree loses its
             `__pycache__` folders, `.vornale_cache` and `.pytest_cache`; `vornale run --serial` vs
             `pytest`, then `vornale run -n 8` vs `pytest -n 8`
  cold100k   100,000 trivial tests in 5,000 files as a fresh clone: `vornale run --serial` and
             `vornale run -n 8` alternating (pytest takes minutes here; it is left out)
  collect    the same 10,000 tests, collection only, like for like: as a fresh clone,
             `vornale query tests --count` and the collect phase of `vornale run` (its own
             `--collection-profile` total, in a run stopped after collection) vs
             `pytest --collect-only -q`; then with every cache warm, where vornale's figure comes from
             its pre-scan cache and says so
  collect100k  100,000 trivial tests in 5,000 files, collection only, warm caches (pre-scan cache)
  bigfiles   8 files of 1,000 / 2,000 / 4,000 / 8,000 trivial tests each as a fresh clone,
             `vornale run --serial`: the cost per test against the 1,000-test files' (goal: at most 2x)
  fixtures   8,000 tests using process, module and test fixtures, each runner's own API, serial
  sleep      400 tests that sleep 10 ms each, in 40 files: `vornale run -n 8` vs `pytest -n 8`
  startup    10 tests in 2 files: `vornale run` vs `pytest`

A warm suite is warmed once per runner (bytecode and run caches written), then timed RUNS times with the
two runners alternating; the table shows the medians and pytest's time divided by vornale's. Memory:
peak resident memory of a 100,000-test collection-only run of each runner, and of a 100,000-test
`vornale run` (summed over the runner and every process it starts).
The core count and the load average are printed with the figures: on a shared machine quote them.
Arguments: suite names to run only those (also `memory`). Environment: BENCH_RUNS (default 5).
"""

from __future__ import annotations

import contextlib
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


@contextlib.contextmanager
def other_work(count: int):
    """`count` processes that only spin, for as long as the block runs: the other jobs of a shared CI
    runner. Yields what the header line says of them."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield f", {count} other processes spinning on them" if count else ""
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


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

def fresh_clone(root: Path) -> None:
    """Leaves the tree as a fresh clone has it: no bytecode and no runner's cache anywhere below it."""
    for cache in [*root.rglob("__pycache__"), root / ".vornale_cache", root / ".pytest_cache"]:
        shutil.rmtree(cache, ignore_errors=True)


def run_once(argv: list[str], cwd: Path, *, fresh: bool = False,
             no_bytecode: bool = False) -> tuple[float, str, int, int]:
    """(wall seconds, output, exit status, peak resident memory of the runner process in KiB). With
    `fresh` the tree is made a fresh clone first (not timed); with `no_bytecode` the runner runs with
    `PYTHONDONTWRITEBYTECODE=1`, else without the variable."""
    if fresh:
        fresh_clone(cwd)
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    if no_bytecode:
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
            *, fresh: bool = False, no_bytecode: bool = False) -> float:
    """Warm both (unless every run starts from a fresh clone), then alternate RUNS times; print medians
    and the ratio pytest / vornale. Answers vornale's median."""
    if not fresh:
        for argv, cwd in (vornale, pytest):
            run_once(argv, cwd, no_bytecode=no_bytecode)
    times: dict[str, list[float]] = {"vornale": [], "pytest": []}
    info: dict[str, tuple[str, int, int]] = {}
    for _ in range(RUNS):
        for runner, (argv, cwd) in (("vornale", vornale), ("pytest", pytest)):
            wall, out, status, rss = run_once(argv, cwd, fresh=fresh, no_bytecode=no_bytecode)
            times[runner].append(wall)
            info[runner] = (count_of(runner, out), status, rss)
    v, p = statistics.median(times["vornale"]), statistics.median(times["pytest"])
    ratio = p / v
    RESULTS.append((name, v, p, ratio))
    verdict = "(no goal)" if goal is None else f"goal >= {goal}x " + ("holds" if ratio >= goal else "misses")
    print(f"{name:12} vornale {v:7.3f} s ({info['vornale'][0]:>6} tests, exit {info['vornale'][1]}, "
          f"{info['vornale'][2] // 1024} MiB)   pytest {p:7.3f} s ({info['pytest'][0]:>6}, exit {info['pytest'][1]}, "
          f"{info['pytest'][2] // 1024} MiB)   {ratio:5.1f}x  {verdict}   load {load()}", flush=True)
    return v


def alternate(rows: list[tuple[str, list[str], Path]], *, fresh: bool) -> dict[str, float]:
    """Runs the commands in turn RUNS times (warmed once each unless `fresh`); prints and answers each
    one's median wall time."""
    if not fresh:
        for _, argv, cwd in rows:
            run_once(argv, cwd)
    times: dict[str, list[float]] = {label: [] for label, _, _ in rows}
    info: dict[str, tuple[str, int]] = {}
    for _ in range(RUNS):
        for label, argv, cwd in rows:
            wall, out, status, _ = run_once(argv, cwd, fresh=fresh)
            times[label].append(wall)
            info[label] = (count_of("vornale" if "vornale" in argv[0] else "pytest", out), status)
    medians = {label: statistics.median(walls) for label, walls in times.items()}
    for label, median in medians.items():
        print(f"  {label:44} {median:8.3f} s ({info[label][0]:>6} tests, exit {info[label][1]})", flush=True)
    return medians


PROFILE = re.compile(r"Collection profile \((\d+) files, (\d+)ms total\)")


def collect_phase(root: Path, *, fresh: bool) -> tuple[float, float]:
    """(median wall seconds, median collection total in seconds) of `vornale run` stopped right after
    collection (an expression that does not parse ends the run there), with its collection profile."""
    argv = [VORNALE, "run", "--collection-profile", "-E", "("]
    if not fresh:
        run_once(argv, root)
    walls, totals = [], []
    for _ in range(RUNS):
        wall, out, _, _ = run_once(argv, root, fresh=fresh)
        found = PROFILE.search(out)
        if found:
            walls.append(wall)
            totals.append(int(found.group(2)) / 1000)
    if not totals:
        return float("nan"), float("nan")
    return statistics.median(walls), statistics.median(totals)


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
    names = ["serial", "cold", "cold100k", "collect", "collect100k", "bigfiles", "fixtures", "sleep", "startup",
             "memory"]
    wanted = sys.argv[1:] or names
    unknown = [n for n in wanted if n not in names]
    if unknown:
        print(f"unknown suite(s): {', '.join(unknown)}; choose from {', '.join(names)}", file=sys.stderr)
        return 2
    print(f"{CORES} cores, load average {load()}, medians of {RUNS} alternating runs, "
          f"ratio = pytest time / vornale time", flush=True)
    workers = str(min(8, CORES))
    with tempfile.TemporaryDirectory(prefix="vornale-vs-pytest-") as tmp:
        base = Path(tmp)
        if {"serial", "cold", "collect"} & set(wanted):
            root = base / "trivial"
            trivial(root, 500, 20)
            if "cold" in wanted:
                # Every run, of either runner, starts from a fresh clone: no bytecode, no run cache.
                serial = compare("cold", None, ([VORNALE, "run", "--serial"], root), (PYTEST + ["-q"], root), fresh=True)
                parallel = compare(f"cold -n {workers}", None, ([VORNALE, "run", "-n", workers], root),
                                   (PYTEST + ["-q", "-n", workers], root), fresh=True)
                print(f"{'cold':12} -n {workers} / serial {parallel / serial:.2f} (goal <= 1.00; serial goal <= 0.45 s)",
                      flush=True)
            if "collect" in wanted:
                # Like for like: both runners from a fresh clone, then both with every cache warm.
                compare("collect cold", None, ([VORNALE, "query", "tests", "--count"], root),
                        (PYTEST + ["--collect-only", "-q"], root), fresh=True)
                wall, total = collect_phase(root, fresh=True)
                print(f"{'collect cold':12} collect phase of `vornale run` (fresh clone): {total:.3f} s "
                      f"(the whole stopped run {wall:.3f} s)", flush=True)
                compare("collect warm", 25, ([VORNALE, "query", "tests", "--count"], root),
                        (PYTEST + ["--collect-only", "-q"], root))
                print(f"{'':12} (vornale's warm figure is served by its pre-scan cache; pytest's by its bytecode)")
                wall, total = collect_phase(root, fresh=False)
                print(f"{'collect warm':12} collect phase of `vornale run` (warm caches): {total:.3f} s "
                      f"(the whole stopped run {wall:.3f} s)", flush=True)
            if "serial" in wanted:
                fresh_clone(root)
                print(f"{'floor':12} import every module and call every test: {floor(root):.3f} s", flush=True)
                compare("serial", 20, ([VORNALE, "run", "--serial"], root), (PYTEST + ["-q"], root))
                # Warm as well when bytecode is not written: each runner keeps what it can elsewhere.
                fresh_clone(root)
                compare("serial -B", 20, ([VORNALE, "run", "--serial"], root), (PYTEST + ["-q"], root),
                        no_bytecode=True)
        if {"cold100k", "collect100k", "memory"} & set(wanted):
            root = base / "large"
            trivial(root, 5000, 20)
            if "cold100k" in wanted:
                print("cold100k: 100,000 trivial tests in 5,000 files, each run from a fresh clone", flush=True)
                medians = alternate([("vornale run --serial", [VORNALE, "run", "--serial"], root),
                                     (f"vornale run -n {workers}", [VORNALE, "run", "-n", workers], root)], fresh=True)
                serial, parallel = medians["vornale run --serial"], medians[f"vornale run -n {workers}"]
                print(f"{'cold100k':12} serial {serial:.3f} s (goal <= 3.5 s), -n {workers} / serial "
                      f"{parallel / serial:.2f} (goal < 1.00)", flush=True)
            if "collect100k" in wanted:
                compare("collect100k", 30, ([VORNALE, "query", "tests", "--count"], root),
                        (PYTEST + ["--collect-only", "-q"], root))
                print(f"{'':12} (warm caches: vornale's figure is served by its pre-scan cache)")
            if "memory" in wanted:
                for label, argv in (("vornale query tests --count", [VORNALE, "query", "tests", "--count"]),
                                    ("pytest --collect-only -q", PYTEST + ["--collect-only", "-q"]),
                                    ("vornale run (100,000 tests)", [VORNALE, "run"])):
                    peak, status = tree_peak_mib(argv, root)
                    print(f"memory       {label:30} peak {peak:6d} MiB (exit {status})   load {load()}", flush=True)
        if "bigfiles" in wanted:
            base_cost = None
            for per_file in (1000, 2000, 4000, 8000):
                root = base / f"big{per_file}"
                trivial(root, 8, per_file)
                walls = [run_once([VORNALE, "run", "--serial"], root, fresh=True)[0] for _ in range(RUNS)]
                per_test = statistics.median(walls) / (8 * per_file) * 1e6
                base_cost = base_cost or per_test
                print(f"{'bigfiles':12} 8 files of {per_file:5d} tests, fresh clone: {statistics.median(walls):7.3f} s, "
                      f"{per_test:6.1f} us per test, {per_test / base_cost:4.2f}x the 1,000-test files' "
                      f"(goal <= 2.00)   load {load()}", flush=True)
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
            compare("startup", 7, ([VORNALE, "run"], root), (PYTEST + ["-q"], root))
    print(f"{CORES} cores, load average at the end {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
