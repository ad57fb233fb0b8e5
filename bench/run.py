"""Runs every benchmark in this folder (files named bench_*.py), one after another.

Each benchmark prints its own table; figures are wall-clock medians on this machine.
Name benchmarks on the command line (e.g. `bench_startup`) to run only those. The core count and the
load average are printed before and after: on a shared machine, quote them with the figures.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path


def main() -> int:
    here = Path(__file__).parent
    wanted = set(sys.argv[1:])
    status = 0
    print(f"{os.cpu_count()} cores, load average {_load()}", flush=True)
    for script in sorted(here.glob("bench_*.py")):
        if wanted and script.stem not in wanted:
            continue
        print(f"== {script.stem}", flush=True)
        status |= subprocess.call([sys.executable, str(script)])
    print(f"{os.cpu_count()} cores, load average {_load()}", flush=True)
    return status


def _load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


if __name__ == "__main__":
    sys.exit(main())
