"""Start-up cost: what importing `_vornale` adds to interpreter start-up, and a trivial command."""

from __future__ import annotations

import statistics
import subprocess
import sys
import time
from pathlib import Path

RUNS = 30


def median_ms(argv: list[str]) -> float:
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)


def main() -> None:
    py = sys.executable
    vornale = str(Path(py).parent / "vornale")
    bare = median_ms([py, "-c", "pass"])
    imported = median_ms([py, "-c", "import _vornale"])
    version = median_ms([vornale, "--version"])
    pytest_version = median_ms([py, "-m", "pytest", "--version"])
    print(f"{'interpreter start-up':32} {bare:8.1f} ms")
    print(f"{'start-up + import _vornale':32} {imported:8.1f} ms   (adds {imported - bare:.1f} ms)")
    print(f"{'vornale --version':32} {version:8.1f} ms")
    print(f"{'python -m pytest --version':32} {pytest_version:8.1f} ms")


if __name__ == "__main__":
    main()
