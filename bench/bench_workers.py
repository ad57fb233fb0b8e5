"""Serial and worker execution beside pytest and pytest-xdist on generated suites.

Suites (plain-assert functions that both runners execute the same way):
  trivial  - 10,000 trivial tests in 500 files
  small    - 10 tests in 2 files (start-up)
  sleep    - 400 tests that each sleep 10 ms, in 40 files

For each suite and runner: the median wall time of RUNS runs, and the peak memory of the whole run
(the summed resident memory of the runner and every process it started, sampled every 10 ms).
The floor is one interpreter importing every test module and calling each test in a loop.
Arguments: suite names to run only those (default: all).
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

RUNS = int(os.environ.get("BENCH_RUNS", "3"))
CORES = os.cpu_count() or 1
WORKERS = min(8, CORES)


def generate(root: Path, files: int, per_file: int, body: str) -> None:
    tests = root / "tests"
    tests.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for f in range(files):
        lines = ["import time\n"]
        for t in range(per_file):
            lines.append(f"\ndef test_{f}_{t}():\n    {body}\n")
        (tests / f"test_gen_{f:04d}.py").write_text("".join(lines))


FLOOR = """
import importlib.util, sys, pathlib
for path in sorted(pathlib.Path("tests").glob("test_*.py")):
    module_spec = importlib.util.spec_from_file_location(path.stem, path)
    mod = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(mod)
    for name, fn in vars(mod).items():
        if name.startswith("test_") and callable(fn):
            fn()
"""


def tree_rss_kb(pid: int) -> int:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    total, stack = 0, [pid]
    while stack:
        p = stack.pop()
        stack.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(argv: list[str], cwd: Path) -> tuple[float, int, int]:
    """(wall seconds, peak summed RSS in MiB, exit status) of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, tree_rss_kb(proc.pid))
        time.sleep(0.01)
    return time.perf_counter() - start, peak // 1024, proc.returncode


def row(label: str, argv: list[str], cwd: Path, clear_cache: bool = True) -> float:
    walls, peaks, status = [], [], 0
    for _ in range(RUNS):
        if clear_cache:
            shutil.rmtree(cwd / ".vornale_cache", ignore_errors=True)
        shutil.rmtree(cwd / ".pytest_cache", ignore_errors=True)
        wall, peak, status = measure(argv, cwd)
        walls.append(wall)
        peaks.append(peak)
    wall = statistics.median(walls)
    print(f"  {label:34} {wall * 1000:9.0f} ms   peak {max(peaks):5d} MiB   exit {status}", flush=True)
    return wall


def suite(name: str, files: int, per_file: int, body: str) -> None:
    py = sys.executable
    vornale = str(Path(py).parent / "vornale")
    with tempfile.TemporaryDirectory(prefix=f"vornale-bench-{name}-") as tmp:
        root = Path(tmp)
        generate(root, files, per_file, body)
        print(f"{name}: {files * per_file} tests in {files} files ({CORES} cores, {WORKERS} workers)", flush=True)
        floor = row("floor (import + call loop)", [py, "-c", FLOOR], root)
        serial = row("vornale --serial", [vornale, "run", "--serial"], root)
        auto = row("vornale (automatic plan)", [vornale, "run"], root)
        warm = row("vornale (automatic, warm cache)", [vornale, "run"], root, clear_cache=False)
        workers = row(f"vornale -n {WORKERS}", [vornale, "run", "-n", str(WORKERS)], root)
        pytest = row("pytest", [py, "-m", "pytest", "-q", "-p", "no:cacheprovider"], root)
        xdist = row(f"pytest -n {WORKERS}", [py, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", str(WORKERS)], root)
        print(f"  serial / pytest            {serial / pytest:6.3f}")
        print(f"  automatic / pytest         {auto / pytest:6.3f}   (warm {warm / pytest:.3f})")
        print(f"  serial / floor             {serial / floor:6.2f}x")
        print(f"  -n {WORKERS} / pytest -n {WORKERS}        {workers / xdist:6.3f}")
        if name == "sleep":
            ideal = files * per_file * 0.010 / WORKERS
            print(f"  -n {WORKERS} / ideal ({ideal * 1000:.0f} ms)    {workers / ideal:6.2f}x")


SUITES = {
    "small": (2, 5, "assert 1 + 1 == 2"),
    "trivial": (500, 20, "assert 1 + 1 == 2"),
    "sleep": (40, 10, "time.sleep(0.01)"),
}


def main() -> None:
    wanted = sys.argv[1:] or list(SUITES)
    for name in wanted:
        suite(name, *SUITES[name])


if __name__ == "__main__":
    main()
