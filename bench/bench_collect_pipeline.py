"""The whole road up to collected items through the command line: `vornale run --collection-profile`
over the generated 500-file, 10,000-test suite of bench_collect, stopped right after collection and
fixture-name validation (an expression that does not compile keeps every file before import and ends
the run after collection), against `python -m pytest --collect-only -q` over the same suite written
for pytest. Wall-clock medians of 5 runs, each in a fresh process, with warm bytecode caches and
again without them; the profile's own total (collect step only) is shown beside the wall time.
"""

from __future__ import annotations

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_collect import PYTEST_CONFTEST, PYTEST_MODULE, VORNALE_CONFTEST, VORNALE_MODULE, write_suite  # noqa: E402

REPEATS = 5
VORNALE = Path(sys.executable).parent / "vornale"
PROFILE = re.compile(r"Collection profile \((\d+) files, (\d+)ms total\):\n  prescan: +(\d+)ms.*\n  collection: +(\d+)ms")


def timed(command: list[str], cwd: Path, *, cache: bool) -> tuple[float, str, int]:
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    if not cache:
        env["PYTHONDONTWRITEBYTECODE"] = "1"
    started = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=env)
    return time.perf_counter() - started, result.stdout + result.stderr, result.returncode


def clear_caches(root: Path) -> None:
    for cache in root.rglob("__pycache__"):
        for f in cache.iterdir():
            f.unlink()
        cache.rmdir()
    for cache in (root / ".vornale_cache", root / ".pytest_cache"):
        if cache.exists():
            for f in cache.rglob("*"):
                if f.is_file():
                    f.unlink()


def main() -> int:
    if not VORNALE.exists():
        print("vornale is not installed in this interpreter; run `make install` first")
        return 1
    vornale_cmd = [str(VORNALE), "run", "--collection-profile", "-E", "("]
    pytest_cmd = [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider"]
    with tempfile.TemporaryDirectory() as tmp:
        vroot, proot = Path(tmp) / "vornale_suite", Path(tmp) / "pytest_suite"
        write_suite(vroot, VORNALE_CONFTEST, VORNALE_MODULE,
                    '[tool.vornale]\ntestpaths = ["tests"]\nmarkers = ["unit: u", "slow: s"]\n')
        write_suite(proot, PYTEST_CONFTEST, PYTEST_MODULE,
                    '[tool.pytest.ini_options]\nmarkers = ["unit: u", "slow: s"]\n')
        print(f"{'':<44}{'wall s':>9}{'collect s':>11}{'files':>7}")
        for cache in (False, True):
            clear_caches(vroot)
            clear_caches(proot)
            if cache:  # fill __pycache__ and, for vornale, the module cache of the timing file
                timed(vornale_cmd, vroot, cache=True)
                timed(pytest_cmd, proot, cache=True)
            walls, totals, pytest_walls = [], [], []
            files = 0
            for _ in range(REPEATS):
                wall, out, status = timed(vornale_cmd, vroot, cache=cache)
                found = PROFILE.search(out)
                if status != 3 or not found:
                    print("unexpected vornale output:\n" + out)
                    return 1
                files = int(found.group(1))
                walls.append(wall)
                totals.append(int(found.group(2)) / 1000)
                wall, out, _ = timed(pytest_cmd, proot, cache=cache)
                if "10000 tests collected" not in out:
                    print("unexpected pytest output:\n" + out[-2000:])
                    return 1
                pytest_walls.append(wall)
            label = "warm caches" if cache else "cold: no bytecode or module cache"
            v, t, p = statistics.median(walls), statistics.median(totals), statistics.median(pytest_walls)
            print(f"-- {label}")
            print(f"{'vornale run --collection-profile':<44}{v:>9.3f}{t:>11.3f}{files:>7}")
            print(f"{'pytest --collect-only -q (10000 tests)':<44}{p:>9.3f}{'':>11}{files:>7}")
            print(f"ratio vornale wall / pytest wall: {v / p:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
