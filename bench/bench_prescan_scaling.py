"""How the pre-scan's static reading of one test file grows with the file's length, shape by shape.

Each shape is a file of SIZE lines (1,000 to 32,000 by default) written the way the static reading
follows it, with one test, beside a helper module `helper.py`:
  chain       `a0 = helper.x`, `a1 = a0`, ...: an assignment chain in text order
  chain-back  `a0 = a1`, `a1 = a2`, ..., `aN = helper.x`: the same chain read against text order
  calls       `def h0(): return h1()`, ...: helpers calling helpers, the first called at module level
  globals     helpers that bind module names through `global`, each called at module level
  comps       `c1 = [x for x in c0 if x]`, ...: comprehensions over the name before
  lambdas     `f1 = lambda v, f=f0: f(v)`, ...: lambdas whose defaults are the lambda before
  decorators  `@d0` on `def d1(fn)`, ...: decorators of the file's own, each decorating the next
  cycles      `a0 = a1`, ..., `aN = a0 or helper.x`: one alias cycle through every name

The figure is the static reading of the file, as its "static reading" debug event times it, on one
core (`taskset -c 0`), the least of RUNS runs: vornale reads the file and drops it for an expression
no test matches, so nothing is imported. The table shows the time per 1,000 lines and that time
relative to the first size's (goal: at most 1.5x at 32,000 lines), and the whole pre-scan step ("prescan
done": CPython's own parse and compile of the file included, which for some shapes, many `global`
declarations, grows faster than the file; an import pays it as well). Beside it, `pytest
--collect-only` on the same files, alternating run by run, with pytest's time over vornale's whole
run (which starts the interpreter and does more than the pre-scan).

On a busy machine the time per line grows once a long file's names no longer fit the caches other
processes share; BENCH_PRESCAN_COUNT=instructions counts instead the instructions the static
reading executes (valgrind's callgrind, collecting inside the reading alone; one run each, slow but
exact), whose growth per line is the reading's own.

Environment (to run it quickly):
  BENCH_PRESCAN_SIZES    comma-separated line counts (default 1000,2000,4000,8000,16000,32000)
  BENCH_PRESCAN_SHAPES   comma-separated shapes (default all)
  BENCH_PRESCAN_RUNS     runs per runner and figure (default BENCH_RUNS, else 5: a figure is a few
                         milliseconds, which one busy moment of a shared host can double)
  BENCH_PRESCAN_PYTEST   0 to leave pytest out
  BENCH_PRESCAN_COUNT    `time` (default) or `instructions`
Arguments: shape names, as BENCH_PRESCAN_SHAPES.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

PY = sys.executable
VORNALE = str(Path(PY).parent / "vornale")
PYTEST = [PY, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--collect-only"]


def _list(name: str, default: str) -> list[str]:
    return [part.strip() for part in os.environ.get(name, default).split(",") if part.strip()]


SIZES = [int(s) for s in _list("BENCH_PRESCAN_SIZES", "1000,2000,4000,8000,16000,32000")]
RUNS = int(os.environ.get("BENCH_PRESCAN_RUNS", os.environ.get("BENCH_RUNS", "5")))
COUNT = os.environ.get("BENCH_PRESCAN_COUNT", "time")
WITH_PYTEST = (os.environ.get("BENCH_PRESCAN_PYTEST", "1") != "0" and shutil.which("taskset") is not None
               and COUNT == "time")
TEST = "\n\ndef test_one():\n    assert True\n"


def chain(lines: int) -> str:
    out = ["import helper", "a0 = helper.x"]
    out += [f"a{i} = a{i - 1}" for i in range(1, lines - 1)]
    return "\n".join(out) + TEST


def backward(lines: int, last: str) -> str:
    """Each name bound from the next one, the last from `last`."""
    n = lines - 2
    out = ["import helper"]
    out += [f"a{i} = a{i + 1}" for i in range(n)]
    out.append(f"a{n} = {last}")
    return "\n".join(out) + TEST


def chain_back(lines: int) -> str:
    return backward(lines, "helper.x")


def calls(lines: int) -> str:
    n = (lines - 2) // 2
    out = []
    for i in range(n):
        out += [f"def h{i}():", f"    return h{i + 1}()" if i + 1 < n else "    return 1"]
    out.append("X = h0()")
    return "\n".join(out) + TEST


def globals_(lines: int) -> str:
    n = (lines - 1) // 4
    out = []
    for i in range(n):
        out += [f"def g{i}():", f"    global v{i}", f"    v{i} = {i}", f"g{i}()"]
    return "\n".join(out) + TEST


def comps(lines: int) -> str:
    out = ["c0 = [1, 2, 3]"]
    out += [f"c{i} = [x for x in c{i - 1} if x]" for i in range(1, lines - 1)]
    return "\n".join(out) + TEST


def lambdas(lines: int) -> str:
    out = ["f0 = lambda v: v"]
    out += [f"f{i} = lambda v, f=f{i - 1}: f(v)" for i in range(1, lines - 1)]
    return "\n".join(out) + TEST


def decorators(lines: int) -> str:
    n = (lines - 2) // 3
    out = ["def d0(fn):", "    return fn"]
    for i in range(1, n):
        out += [f"@d{i - 1}", f"def d{i}(fn):", "    return fn"]
    return "\n".join(out) + TEST


def cycles(lines: int) -> str:
    return backward(lines, "a0 or helper.x")


SHAPES = {"chain": chain, "chain-back": chain_back, "calls": calls, "globals": globals_, "comps": comps,
          "lambdas": lambdas, "decorators": decorators, "cycles": cycles}


def write(root: Path, text: str) -> None:
    shutil.rmtree(root, ignore_errors=True)
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "helper.py").write_text("x = 1\n")
    (root / "tests" / "test_big.py").write_text(text)


def vornale_once(root: Path) -> tuple[float, float, float]:
    """The static reading's milliseconds, the pre-scan step's and the whole run's, for one run on one
    core."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SPDLOG_")}
    env["SPDLOG_LEVEL"] = "_vornale::pipeline::transitions::files_collected=debug,_vornale::prescan=debug"
    env["NO_COLOR"] = "1"
    # No cache of an earlier run: each run reads and parses the file afresh.
    shutil.rmtree(root / ".vornale_cache", ignore_errors=True)
    cmd = ["taskset", "-c", "0", VORNALE, "run", "-E", "name(__no_such_test__)"]
    start = time.perf_counter()
    done = subprocess.run(cmd, cwd=root, env=env, capture_output=True, text=True, timeout=3600)
    wall = (time.perf_counter() - start) * 1000
    out = done.stdout + done.stderr
    m = re.search(r"prescan done.*?elapsed_ms\S*=([0-9.]+)", out)
    readings = re.findall(r"static reading.*?elapsed_us\S*=([0-9]+)", out)
    if not m or not readings:
        raise SystemExit(f"no prescan events in the output of {cmd}:\n{out[-2000:]}")
    return sum(int(r) for r in readings) / 1000, float(m.group(1)), wall


def instructions_once(root: Path) -> float:
    """Millions of instructions executed inside the static reading, for one run."""
    shutil.rmtree(root / ".vornale_cache", ignore_errors=True)
    out = root / "callgrind.out"
    cmd = ["valgrind", "--tool=callgrind", "--toggle-collect=*read_static*", f"--callgrind-out-file={out}",
           VORNALE, "run", "-E", "name(__no_such_test__)"]
    subprocess.run(cmd, cwd=root, capture_output=True, timeout=3600)
    m = re.search(r"^summary: ([0-9]+)", out.read_text(), re.M) if out.exists() else None
    if not m:
        raise SystemExit(f"no instruction count from {cmd}")
    out.unlink()
    return int(m.group(1)) / 1e6


def pytest_once(root: Path) -> float:
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", "0", *PYTEST], cwd=root, capture_output=True, timeout=3600)
    return (time.perf_counter() - start) * 1000


def shaped_files(shapes: list[str]) -> Iterator[tuple[str, int, Path]]:
    """Each of `shapes` at each size in turn, written as the one test file of a project: the shape,
    the size and the project's root."""
    with tempfile.TemporaryDirectory(prefix="vornale-bench-prescan-scaling-") as tmp:
        root = Path(tmp) / "proj"
        for shape in shapes:
            for size in SIZES:
                write(root, SHAPES[shape](size))
                yield shape, size, root


class Growth:
    """A cost per line against the first size's of the same shape, and the largest such ratio."""

    def __init__(self) -> None:
        self.first: dict[str, float] = {}
        self.worst = 0.0

    def over_first(self, shape: str, per_k: float) -> float:
        first = self.first[shape] = self.first.get(shape) or per_k
        ratio = per_k / first
        self.worst = max(self.worst, ratio)
        return ratio


def main(argv: list[str]) -> int:
    shapes = argv or _list("BENCH_PRESCAN_SHAPES", ",".join(SHAPES))
    unknown = [s for s in shapes if s not in SHAPES]
    if unknown:
        print(f"unknown shapes: {', '.join(unknown)} (known: {', '.join(SHAPES)})", file=sys.stderr)
        return 2
    if shutil.which("taskset") is None:
        print("taskset is not available: the figures are taken on every core", file=sys.stderr)
    if COUNT == "instructions":
        if shutil.which("valgrind") is None:
            print("valgrind is not available to count instructions", file=sys.stderr)
            return 2
        print("instructions the static reading of one file executes, by the file's length (millions)")
        print(f"{'shape':<12}{'lines':>7}{'Minstr':>12}{'Minstr/1k lines':>17}{'x first':>9}")
        return count_instructions(shapes)
    print(f"pre-scan of one file by its length; least of {RUNS} runs on one core; load average "
          f"{os.getloadavg()[0]:.1f}")
    head = f"{'shape':<12}{'lines':>7}{'reading ms':>12}{'ms/1k lines':>13}{'x first':>9}{'prescan ms':>12}"
    if WITH_PYTEST:
        head += f"{'run ms':>9}{'pytest ms':>11}{'pytest/run':>12}"
    print(head)
    growth = Growth()
    for shape, size, root in shaped_files(shapes):
        readings, prescans, walls, pytests = [], [], [], []
        for _ in range(RUNS):
            reading, prescan, wall = vornale_once(root)
            readings.append(reading)
            prescans.append(prescan)
            walls.append(wall)
            if WITH_PYTEST:
                pytests.append(pytest_once(root))
        per_k = min(readings) / (size / 1000)
        ratio = growth.over_first(shape, per_k)
        row = f"{shape:<12}{size:>7}{min(readings):>12.2f}{per_k:>13.3f}{ratio:>9.2f}{min(prescans):>12.1f}"
        if WITH_PYTEST:
            row += f"{min(walls):>9.0f}{min(pytests):>11.0f}{min(pytests) / min(walls):>12.2f}"
        print(row, flush=True)
    print(f"largest growth of the time per line over the first size: {growth.worst:.2f}x (goal: at most 1.5x)")
    return 0


def count_instructions(shapes: list[str]) -> int:
    growth = Growth()
    for shape, size, root in shaped_files(shapes):
        count = instructions_once(root)
        per_k = count / (size / 1000)
        ratio = growth.over_first(shape, per_k)
        print(f"{shape:<12}{size:>7}{count:>12.2f}{per_k:>17.3f}{ratio:>9.2f}", flush=True)
    print(f"largest growth of the instructions per line over the first size: {growth.worst:.2f}x "
          "(goal: at most 1.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
