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


def reap(proc: subprocess.Popen) -> tuple[int, float]:
    """Waits for the child; its exit status and the processor time it used (user plus system)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def timed_redirected(argv: list[str], cwd: Path) -> tuple[float, float, int]:
    with tempfile.TemporaryFile() as sink:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdout=sink, stderr=sink)
        status, cpu = reap(proc)
        return time.perf_counter() - start, cpu, status


def timed_on_pty(argv: list[str], cwd: Path) -> tuple[float, float, int]:
    master, slave = pty.openpty()
    os.set_blocking(master, False)
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    reaped = None
    # Drain the terminal as a real one would, so the child never blocks on a full buffer.
    while reaped is None:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                if os.read(master, 65536):
                    continue
            except OSError:
                pass
            break
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            reaped = (os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime)
    if reaped is None:
        reaped = reap(proc)
    proc.returncode = reaped[0]
    elapsed = time.perf_counter() - start
    os.close(master)
    return elapsed, reaped[1], reaped[0]


def main() -> int:
    vornale = str(Path(sys.executable).parent / "vornale")
    argv = [vornale, "run", "--serial"]
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        write_suite(root)
        timed_redirected(argv, root)  # warm the caches once
        redirected, terminal, cpu_r, cpu_t = [], [], [], []
        for _ in range(RUNS):
            t, cpu, status = timed_redirected(argv, root)
            redirected.append(t)
            cpu_r.append(cpu)
            t2, cpu2, status2 = timed_on_pty(argv, root)
            terminal.append(t2)
            cpu_t.append(cpu2)
            if status != 0 or status2 != 0:
                print(f"runs ended with status {status} (redirected) and {status2} (terminal)")
                return 1
    r, t = statistics.median(redirected), statistics.median(terminal)
    cr, ct = statistics.median(cpu_r), statistics.median(cpu_t)
    load = os.getloadavg()[0]
    print(f"{FILES * TESTS_PER_FILE} trivial tests, {os.cpu_count()} cores, load {load:.1f}, median of {RUNS}")
    print(f"{'':36} {'wall':>9}    {'cpu':>9}")
    print(f"{'output redirected (CI reporter)':36} {r * 1000:9.1f} ms {cr * 1000:9.1f} ms")
    print(f"{'pseudo-terminal (terminal reporter)':36} {t * 1000:9.1f} ms {ct * 1000:9.1f} ms")
    print(f"{'terminal / redirected':36} {t / r:9.3f}    {ct / cr:9.3f}   (goal: at most 1.05)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
