"""What a worker costs before and after its tests: vornale beside pytest-xdist, and the worker alone.

Side by side (alternating, medians of RUNS, ratio = pytest time / vornale time):
  workers-2    2 files of one trivial test each: `vornale run -n 2` vs `pytest -n 2`
  workers-8    8 files of one trivial test each: `vornale run -n 8` vs `pytest -n 8`
A run this small is almost all start-up: the runner's own, its workers' interpreters, and their
exit.

The worker alone (`python -m vornale._bridge.worker` driven over its pipes, medians of RUNS):
  ready        from the start of the process to the answer to a one-test task sent at once
  task         the same task sent to a worker that has had time to start
  exit         from closing its input to its exit
  cpu          user + system time of one worker's whole life
Environment: BENCH_RUNS (default 5).
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_vs_pytest import PY, PYTEST, RUNS, VORNALE, compare, load, trivial  # noqa: E402


def task_line(root: Path) -> bytes:
    module = "tests/test_gen_0000.py"
    task = {"protocol_version": 7,
            "modules": [{"module_path": module,
                         "items": [{"fn_name": "test_0_0", "param_id": None, "node_id": f"{module}::test_0_0",
                                    "markers": []}]}],
            "conftest_paths": [], "fixture_modules": [], "plugins": {"modules": [], "settings": {}},
            "timeout_secs": None, "keep_tmp": "cleanup", "rootdir": str(root)}
    return json.dumps(task, separators=(",", ":")).encode() + b"\n"


def one_worker(root: Path, line: bytes, settle: float) -> tuple[float, float, float, float]:
    """(start to answer, task to answer, input closed to exit, cpu seconds) of one worker."""
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    started = time.perf_counter()
    proc = subprocess.Popen([PY, "-m", "vornale._bridge.worker"], cwd=root, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if settle:
        time.sleep(settle)
    sent = time.perf_counter()
    proc.stdin.write(line)
    proc.stdin.flush()
    proc.stdout.readline()
    answered = time.perf_counter()
    proc.stdin.close()
    proc.stdout.read()
    _, _, usage = os.wait4(proc.pid, 0)
    gone = time.perf_counter()
    return answered - started, answered - sent, gone - answered, usage.ru_utime + usage.ru_stime


def worker_alone(root: Path) -> None:
    line = task_line(root)
    one_worker(root, line, 0.0)  # writes the rewritten-code cache
    cold = [one_worker(root, line, 0.0) for _ in range(RUNS)]
    warm = [one_worker(root, line, 0.2) for _ in range(RUNS)]
    ms = lambda rows, i: statistics.median(r[i] for r in rows) * 1000  # noqa: E731
    print(f"{'worker':12} ready {ms(cold, 0):6.1f} ms   task {ms(warm, 1):5.1f} ms   exit {ms(warm, 2):5.1f} ms   "
          f"cpu {ms(cold, 3):5.1f} ms   load {load()}", flush=True)


def main() -> int:
    print(f"{os.cpu_count()} cores, load average {load()}, medians of {RUNS} runs", flush=True)
    with tempfile.TemporaryDirectory(prefix="vornale-worker-start-") as tmp:
        for workers in (2, 8):
            root = Path(tmp) / f"w{workers}"
            trivial(root, workers, 1)
            compare(f"workers-{workers}", None, ([VORNALE, "run", "-n", str(workers)], root),
                    (PYTEST + ["-q", "-n", str(workers)], root))
        worker_alone(Path(tmp) / "w2")
    print(f"{os.cpu_count()} cores, load average at the end {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
