"""How the reading of pytest's habits grows with the size of one test file.

Every test file that names pytest is read for pytest's marks, fixtures and outcome calls before it is
imported (on every run, in every worker). A file of SIZE one-line tests, 1,000 to 16,000 by default, in
two spellings:
  module   `import pytest`, each test `with pytest.raises(...)`
  from     `from pytest import raises`, each test `with raises(...)`
  parsed   `from pytest import mark, raises` with no mark used: the file is parsed and every call walked
           (CPython's own parse is most of it, and grows a little with the file)

For each spelling and size the table shows the reading alone (the cost per test of what the import does
before it runs the file, the best of RUNS readings in this process) relative to the first size's (goal:
at most 1.2x at 16,000), then the whole run of the file: `vornale run --serial` beside `pytest`, warm,
alternating run by run, per test and as pytest's time divided by vornale's.

Environment (to run it quickly):
  BENCH_HABITS_SIZES    comma-separated sizes (default 1000,2000,4000,8000,16000)
  BENCH_HABITS_RUNS     runs per figure (default BENCH_RUNS, else 3)
  BENCH_HABITS_PYTEST   0 to leave the whole runs out
"""

from __future__ import annotations

import os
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


SIZES = [int(s) for s in _list("BENCH_HABITS_SIZES", "1000,2000,4000,8000,16000")]
RUNS = int(os.environ.get("BENCH_HABITS_RUNS", os.environ.get("BENCH_RUNS", "3")))
WITH_RUNS = os.environ.get("BENCH_HABITS_PYTEST", "1") != "0"
SPELLINGS = {
    "module": ("import pytest\n\n\n", "pytest.raises"),
    "from": ("from pytest import raises\n\n\n", "raises"),
    "parsed": ("from pytest import mark, raises\n\n\n", "raises"),
}


def source(spelling: str, size: int) -> str:
    header, raises = SPELLINGS[spelling]
    return header + "".join(f"def test_{i}():\n    with {raises}(ValueError):\n        int('x{i}')\n\n\n"
                            for i in range(size))


def reading_seconds(raw: bytes, path: str) -> float:
    from vornale._bridge import _pytest_habits

    best = float("inf")
    for _ in range(max(RUNS, 3)):
        started = time.perf_counter()
        found = _pytest_habits.findings(raw, path, os.path.basename(path))
        best = min(best, time.perf_counter() - started)
        if found:  # the file uses only pytest's plain helpers: nothing is refused
            raise SystemExit(f"unexpected findings: {found[:3]}")
    return best


def run_once(argv: list[str], cwd: Path) -> tuple[float, int]:
    started = time.perf_counter()
    status = subprocess.call(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started, status


def whole_runs(root: Path) -> tuple[float, float, str]:
    rows = [("vornale", [VORNALE, "run", "--serial"]), ("pytest", PYTEST)]
    for _, argv in rows:
        run_once(argv, root)
    walls: dict[str, list[float]] = {name: [] for name, _ in rows}
    bad: set[str] = set()
    for _ in range(RUNS):
        for name, argv in rows:
            wall, status = run_once(argv, root)
            walls[name].append(wall)
            if status != 0:
                bad.add(f"{name} exit {status}")
    return statistics.median(walls["vornale"]), statistics.median(walls["pytest"]), ", ".join(sorted(bad))


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main() -> int:
    print(f"{os.cpu_count()} cores, load average {load()}; reading: best of {max(RUNS, 3)}, 'x first' against "
          f"size {SIZES[0]} (goal <= 1.2); runs: medians of {RUNS} alternating warm runs, 'vs pytest' = pytest "
          f"time / vornale time", flush=True)
    with tempfile.TemporaryDirectory(prefix="vornale-habits-") as tmp:
        for spelling in SPELLINGS:
            print(f"{spelling}: {SPELLINGS[spelling][0].strip()}", flush=True)
            first: float | None = None
            for size in SIZES:
                root = Path(tmp) / f"{spelling}-{size}"
                (root / "tests").mkdir(parents=True)
                (root / "pyproject.toml").write_text("[tool.vornale]\n")
                test_file = root / "tests" / "test_big.py"
                text = source(spelling, size)
                test_file.write_text(text)
                per_test = reading_seconds(text.encode(), str(test_file)) / size * 1e6
                first = per_test if first is None else first
                line = f"  {size:6d}  reading {per_test:6.2f} us/test {per_test / first:5.2f}x first"
                if WITH_RUNS:
                    v, p, note = whole_runs(root)
                    line += (f"   vornale {v:7.3f} s {v / size * 1e6:7.1f} us/test   pytest {p:7.3f} s "
                             f"{p / size * 1e6:7.1f} us/test  {p / v:5.1f}x vs pytest")
                    if note:
                        line += f"   ({note})"
                print(f"{line}   load {load()}", flush=True)
    print(f"{os.cpu_count()} cores, load average at the end {load()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
