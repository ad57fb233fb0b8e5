"""The terminal reporter's cost: one run of 10,000 trivial tests with standard output and standard
error on a pseudo-terminal (progress bar, running-tests list, 80 ms ticks) against the same run with
both redirected to a file (CI reporter). The goal is a terminal run within 5% of the redirected one.
"""

from __future__ import annotations

import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FILES = 500
TESTS_PER_FILE = 20
RUNS = int(os.environ.get("BENCH_RUNS", "7"))


def write_suite(root: Path) -> None:
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    tests = root / "tests"
    tests.mkdir()
    for f in range(FILES):
        body = "".join(f"def test_{f}_{t}():\n    assert {t} == {t}\n\n\n" for t in range(TESTS_PER_FILE))
        (tests / f"test_m{f:03}.py").write_text(body)


def timed_redirected(argv: list[str], cwd: Path) -> tuple[float, int]:
    with tempfile.TemporaryFile() as sink:
        start = time.perf_counter()
        status = subprocess.call(argv, cwd=cwd, stdout=sink, stderr=sink)
        return time.perf_counter() - start, status


def timed_on_pty(argv: list[str], cwd: Path) -> tuple[float, int]:
    master, slave = pty.openpty()
    os.set_blocking(master, False)
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    # Drain the terminal as a real one would, so the child never blocks on a full buffer.
    while True:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                if not os.read(master, 65536):
                    break
            except OSError:
                break
        elif proc.poll() is not None:
            break
    status = proc.wait()
    elapsed = time.perf_counter() - start
    os.close(master)
    return elapsed, status


def main() -> int:
    vornale = str(Path(sys.executable).parent / "vornale")
    argv = [vornale, "run", "--serial"]
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        write_suite(root)
        timed_redirected(argv, root)  # warm the caches once
        redirected, terminal = [], []
        for _ in range(RUNS):
            t, status = timed_redirected(argv, root)
            redirected.append(t)
            t2, status2 = timed_on_pty(argv, root)
            terminal.append(t2)
            if status != 0 or status2 != 0:
                print(f"runs ended with status {status} (redirected) and {status2} (terminal)")
                return 1
    r, t = statistics.median(redirected), statistics.median(terminal)
    print(f"{FILES * TESTS_PER_FILE} trivial tests, {os.cpu_count()} cores, median of {RUNS}")
    print(f"{'output redirected (CI reporter)':36} {r * 1000:9.1f} ms")
    print(f"{'pseudo-terminal (terminal reporter)':36} {t * 1000:9.1f} ms")
    print(f"{'terminal / redirected':36} {t / r:9.3f}   (goal: at most 1.05)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
