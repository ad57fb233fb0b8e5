"""Pre-scan throughput: generated test suites (500 and 2,000 files) and the interpreter's own
standard library, on all cores and on one, read from the "prescan done" debug event.

Nothing is imported: an expression that matches no test drops every static file before import,
and each copied standard-library module starts with an import that fails at once, so a module
kept for import (a dynamic one) ends as a collection error without running anything.
"""

from __future__ import annotations

import multiprocessing
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

VORNALE = Path(sys.executable).parent / "vornale"
REPEATS = 5

TEMPLATE = '''import time
import vornale as vor
from vornale import Fixture

vor_mark = [vor.mark.unit]


@vor.fixture(lifetime="module")
def resource():
    return {{"n": {n}}}


@vor.mark.slow
@vor.mark.timeout(5)
@vor.mark.parametrize(x=[1, 2, 3], y=["a", "b"])
def test_param_{n}(x, y, resource: Fixture[dict]):
    total = 0
    for i in range(x):
        if i % 2:
            total += i
        else:
            total -= i
    assert total <= x, f"{{total}} > {{x}}"


class TestGroup{n}:
    def test_method(self):
        data = [i * i for i in range(10)]
        assert sum(data) == 285

    async def test_async(self):
        await asyncio.sleep(0.01)
        assert True

    def test_sleepy(self):
        time.sleep(0.001)
        with open(__file__) as f:
            assert f.read(1)


def helper_{n}(a, b=2, *args, c, **kw):
    """A helper with a docstring and a nested function."""
    def inner(z):
        return z + a
    try:
        return inner(b)
    except ValueError as e:
        raise RuntimeError("bad") from e
    finally:
        pass
'''


def generate_suite(root: Path, count: int) -> int:
    size = 0
    for i in range(count):
        d = root / "tests" / f"pkg{i % 25}"
        d.mkdir(parents=True, exist_ok=True)
        text = TEMPLATE.format(n=i) + "\n" * random.Random(i).randint(0, 3)
        (d / f"test_gen_{i}.py").write_text(text)
        size += len(text.encode())
    return size


def copy_stdlib(root: Path) -> tuple[int, int]:
    src = Path(sysconfig.get_path("stdlib"))
    count = size = 0
    for path in sorted(src.rglob("*.py")):
        if "site-packages" in path.parts or "__pycache__" in path.parts:
            continue
        try:
            text = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        text = "import __vornale_bench_never_imported__  # noqa\n" + text
        target = root / "tests" / f"d{count // 100}" / f"test_std_{count}.py"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
        count += 1
        size += len(text.encode())
    return count, size


def prescan_ms(root: Path, one_core: bool) -> float:
    env = {k: v for k, v in os.environ.items() if not k.startswith("SPDLOG_")}
    env["SPDLOG_LEVEL"] = "_vornale::pipeline::transitions::files_collected=debug"
    env["NO_COLOR"] = "1"
    cmd = [str(VORNALE), "run", "-E", "name(__no_such_test__)"]
    if one_core:
        cmd = ["taskset", "-c", "0", *cmd]
    times = []
    for _ in range(REPEATS):
        done = subprocess.run(cmd, cwd=root, env=env, capture_output=True, text=True, timeout=600)
        out = done.stdout + done.stderr
        m = re.search(r"prescan done.*?elapsed_ms\S*=([0-9.]+)", out)
        if not m:
            raise SystemExit(f"no prescan event in the output of {cmd}:\n{out[-2000:]}")
        times.append(float(m.group(1)))
    return statistics.median(times)


def _spin(_: int = 0) -> float:
    start = time.perf_counter()
    x = 0
    for i in range(3_000_000):
        x += i
    return time.perf_counter() - start


def parallel_capacity(cores: int) -> float:
    """How many cores' worth of work the machine gives us right now (other loads share it)."""
    one = statistics.median(_spin() for _ in range(3))
    with multiprocessing.Pool(cores) as pool:
        start = time.perf_counter()
        pool.map(_spin, range(cores * 3))
        many = time.perf_counter() - start
    return one * cores * 3 / many


def main() -> int:
    cores = os.cpu_count() or 1
    print(f"cores: {cores}; median of {REPEATS} runs; times are the pre-scan step alone")
    print(f"parallel capacity available now: {parallel_capacity(cores):.1f} of {cores} cores "
          f"(load average {os.getloadavg()[0]:.1f})")
    print(f"{'suite':<22}{'files':>7}{'MB':>8}{'1 thread ms':>13}{'MB/s/thread':>13}{'all cores ms':>14}{'files/s':>10}{'speed-up':>10}")
    with tempfile.TemporaryDirectory(prefix="vornale-bench-prescan-") as tmp:
        for name, count in (("generated-500", 500), ("generated-2000", 2000), ("stdlib", None)):
            root = Path(tmp) / name
            root.mkdir()
            (root / "pyproject.toml").write_text("[tool.vornale]\n")
            if count is None:
                count, size = copy_stdlib(root)
            else:
                size = generate_suite(root, count)
            one = prescan_ms(root, True)
            many = prescan_ms(root, False)
            mb = size / 1e6
            print(f"{name:<22}{count:>7}{mb:>8.1f}{one:>13.1f}{mb / (one / 1000):>13.1f}{many:>14.1f}"
                  f"{count / (many / 1000):>10.0f}{one / many:>10.2f}", flush=True)
            shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
