"""The automatic plan against the best fixed one: `vornale run` with no `-n` beside `--serial`, `-n 2`,
`-n 4` and `-n 8` on suites of different shapes, first as a fresh clone (no `__pycache__`, no
`.vornale_cache`: the first run of a CI job) and then with every cache warm.

Suites:
  trivial10k  10,000 trivial tests in 500 files
  fixtures16k 16,000 tests in 800 files using process, module and test fixtures
  ms400       400 tests of 1-5 ms in 40 files
  ms2000      2,000 tests of 1-5 ms in 100 files
  slow24      24 modules whose imports (12) or module fixtures (12) take 50-200 ms, 10 tests each
  mix         6,000 trivial tests, 200 tests of 1-5 ms and 6 module fixtures of 100 ms
  bigdata16   16 files of 10 trivial tests, each importing one 2.5 MB module of literals that works
              for about 0.8 s as it is imported (a large data package the whole suite shares)
  workers100k 100,000 trivial tests in 5,000 files, warm: `-n 2` and `-n 8` against `--serial`

For each suite the plans run in turn RUNS times, each round starting one plan later (medians); the
automatic plan's choice is read from one more run with `-v` (its scheduling lines) under the same
conditions. The goal: the automatic
plan within 10% of the fastest fixed plan. Arguments: suite names; environment: BENCH_RUNS (default 5),
BENCH_PLAN_BUSY (default 0): that many processes kept spinning on the cores for the whole benchmark,
as other jobs keep a shared CI runner busy (the same goal holds there).
"""

from __future__ import annotations

import os
import re
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_vs_pytest import (  # noqa: E402
    CORES,
    RUNS,
    VORNALE,
    VORNALE_FIXTURE_MODULE,
    VORNALE_HOME,
    load,
    other_work,
    run_once,
    trivial,
)

WIDTHS = [n for n in (2, 4, 8) if n <= CORES] or [2]
BUSY = int(os.environ.get("BENCH_PLAN_BUSY", "0"))


def _project(root: Path) -> Path:
    tests = root / "tests"
    tests.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    return tests


def _timed_tests(tests: Path, prefix: str, files: int, per_file: int) -> None:
    for f in range(files):
        parts = ["import time\n"]
        for t in range(per_file):
            parts.append(f"\ndef test_{f}_{t}():\n    time.sleep({0.001 * (1 + (f * per_file + t) % 5):.3f})\n")
        (tests / f"test_{prefix}_{f:04d}.py").write_text("".join(parts))


def fixtures16k(root: Path) -> None:
    tests = _project(root)
    (tests / "__fixtures__.py").write_text(VORNALE_HOME)
    signature = "row: vor.Fixture[int], db: vor.Fixture[Db]"
    for f in range(800):
        parts = [VORNALE_FIXTURE_MODULE]
        for t in range(20):
            parts.append(f"\ndef test_{f}_{t}({signature}):\n    assert row == db.rows[0]\n\n")
        (tests / f"test_fix_{f:04d}.py").write_text("".join(parts))


def ms(files: int, per_file: int) -> object:
    def make(root: Path) -> None:
        _timed_tests(_project(root), "ms", files, per_file)

    return make


SLOW_FIXTURE = '''import time

import vornale as vor


@vor.fixture(lifetime="module")
def slow() -> int:
    time.sleep({seconds})
    return 1

'''


def _slow_modules(tests: Path, count: int, tests_each: int, seconds: object) -> None:
    for m in range(count):
        delay = seconds(m)
        if m % 2 == 0:
            parts = [f"import time\n\ntime.sleep({delay:.3f})\n"]
            parts += [f"\ndef test_{m}_{t}():\n    assert 1 + 1 == 2\n" for t in range(tests_each)]
        else:
            parts = [SLOW_FIXTURE.format(seconds=f"{delay:.3f}")]
            parts += [f"\ndef test_{m}_{t}(slow: vor.Fixture[int]):\n    assert slow == 1\n" for t in range(tests_each)]
        (tests / f"test_slow_{m:02d}.py").write_text("".join(parts))


def slow24(root: Path) -> None:
    _slow_modules(_project(root), 24, 10, lambda m: 0.05 + 0.15 * (m % 4) / 3)


def big_data(root: Path) -> None:
    """Every test file imports one 2.5 MB module of literals that works for about 0.8 s as it is
    imported: one process pays it once, each worker that collects or runs a file pays it again (and
    compiles it, on a fresh clone), beside the others on shared cores."""
    tests = _project(root)
    rows = "".join(f"    {n}: ({n * 7919 % 100003}, 'entry {n:06d} of the table', {n / 7:.6f}),\n" for n in range(40000))
    (tests / "bigdata.py").write_text(
        "TABLE = {\n" + rows + "}\n\n"
        "def _work() -> int:\n    total = 0\n    for _ in range(280):\n"
        "        for key, (a, _name, _b) in TABLE.items():\n            total += key * a % 7\n    return total\n\n"
        "CHECK = _work()\n")
    for f in range(16):
        (tests / f"test_data_{f:02d}.py").write_text(
            "import bigdata\n" + "".join(f"\ndef test_{f}_{t}():\n    assert bigdata.TABLE[{f * 10 + t}][0] >= 0\n"
                                         for t in range(10)))


def mix(root: Path) -> None:
    trivial(root, 300, 20)
    tests = root / "tests"
    _timed_tests(tests, "ms", 20, 10)
    fixtures = tests / "fixtures"
    fixtures.mkdir()
    for m in range(6):
        (fixtures / f"test_fixture_{m}.py").write_text(
            SLOW_FIXTURE.format(seconds="0.1")
            + "".join(f"\ndef test_{m}_{t}(slow: vor.Fixture[int]):\n    assert slow == 1\n" for t in range(10)))


SUITES = {
    "trivial10k": lambda root: trivial(root, 500, 20),
    "fixtures16k": fixtures16k,
    "ms400": ms(40, 10),
    "ms2000": ms(100, 20),
    "slow24": slow24,
    "mix": mix,
    "bigdata16": big_data,
}

CHOICE = re.compile(r"^scheduling: (\d+) workers|^scheduling: (serial)", re.M)
HANDED_OVER = re.compile(r"^scheduling: (\d+) workers take the remaining (\d+) tests", re.M)


def auto_choice(root: Path, fresh: bool, paths: tuple[str, ...] = (), no_bytecode: bool = False) -> str:
    _, out, _, _ = run_once([VORNALE, "run", "-v", *paths], root, fresh=fresh, no_bytecode=no_bytecode)
    for found in CHOICE.finditer(out):
        choice = "serial" if found.group(2) else f"{found.group(1)} workers"
        if handed := HANDED_OVER.search(out):
            choice += f", then {handed.group(1)} workers for the last {handed.group(2)} tests"
        return choice
    return "?"


def plans() -> list[tuple[str, list[str]]]:
    return [("--serial", ["--serial"]), *((f"-n {n}", ["-n", str(n)]) for n in WIDTHS), ("auto", [])]


def suite(name: str, root: Path) -> None:
    SUITES[name](root)
    for fresh in (True, False):
        label = "first run (fresh clone)" if fresh else "warm"
        rows = plans()
        if not fresh:
            for _, extra in rows:
                run_once([VORNALE, "run", *extra], root)
        times: dict[str, list[float]] = {plan: [] for plan, _ in rows}
        statuses: dict[str, int] = {}
        for round_ in range(RUNS):
            # Each round starts one plan later: every plan follows each of the others in turn (a run
            # reads the timings the one before it wrote), none always the same one.
            turn = round_ % len(rows)
            for plan, extra in rows[turn:] + rows[:turn]:
                wall, _, status, _ = run_once([VORNALE, "run", *extra], root, fresh=fresh)
                times[plan].append(wall)
                statuses[plan] = status
        choice = auto_choice(root, fresh)
        medians = {plan: statistics.median(walls) for plan, walls in times.items()}
        fixed = {plan: t for plan, t in medians.items() if plan != "auto"}
        best = min(fixed, key=fixed.__getitem__)
        ratio = medians["auto"] / fixed[best]
        cells = "  ".join(f"{plan} {t:6.3f}" for plan, t in medians.items())
        bad = [plan for plan, status in statuses.items() if status != 0]
        print(f"{name:12} {label:24} {cells}   auto chose {choice}; best {best}; auto / best {ratio:4.2f} "
              f"(goal <= 1.10 {'holds' if ratio <= 1.10 else 'misses'})"
              + (f"  exit status not 0: {', '.join(bad)}" if bad else "") + f"   load {load()}", flush=True)


def workers100k(root: Path) -> None:
    trivial(root, 5000, 20)
    rows = [("--serial", ["--serial"]), *((f"-n {n}", ["-n", str(n)]) for n in (2, min(8, CORES)))]
    for _, extra in rows:
        run_once([VORNALE, "run", *extra], root)
    times: dict[str, list[float]] = {plan: [] for plan, _ in rows}
    for _ in range(RUNS):
        for plan, extra in rows:
            times[plan].append(run_once([VORNALE, "run", *extra], root)[0])
    medians = {plan: statistics.median(walls) for plan, walls in times.items()}
    serial = medians["--serial"]
    wide = f"-n {min(8, CORES)}"
    print(f"{'workers100k':12} {'warm':24} " + "  ".join(f"{plan} {t:6.3f}" for plan, t in medians.items())
          + f"   -n 2 / serial {medians['-n 2'] / serial:.2f} (goal <= 1.00)   {wide} / serial "
          f"{medians[wide] / serial:.2f} (goal <= 0.40)   load {load()}", flush=True)


def main() -> int:
    names = [*SUITES, "workers100k"]
    wanted = sys.argv[1:] or names
    unknown = [n for n in wanted if n not in names]
    if unknown:
        print(f"unknown suite(s): {', '.join(unknown)}; choose from {', '.join(names)}", file=sys.stderr)
        return 2
    with other_work(BUSY) as busy:
        print(f"{CORES} cores{busy}, load average {load()}, medians of {RUNS} runs of each plan in turn (seconds)",
              flush=True)
        with tempfile.TemporaryDirectory(prefix="vornale-plan-") as tmp:
            for name in wanted:
                root = Path(tmp) / name
                if name == "workers100k":
                    workers100k(root)
                else:
                    suite(name, root)
    print(f"{CORES} cores, load average at the end {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
