"""Runs every benchmark in this folder (files named bench_*.py), one after another.

Each benchmark prints its own table; figures are wall-clock medians on this machine.
Name benchmarks on the command line (e.g. `bench_startup`) to run only those.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path


def main() -> int:
    here = Path(__file__).parent
    wanted = set(sys.argv[1:])
    status = 0
    for script in sorted(here.glob("bench_*.py")):
        if wanted and script.stem not in wanted:
            continue
        print(f"== {script.stem}", flush=True)
        status |= subprocess.call([sys.executable, str(script)])
    return status


if __name__ == "__main__":
    sys.exit(main())
