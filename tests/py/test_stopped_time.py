"""Time a run spends stopped (Ctrl-Z then `fg`, or SIGSTOP then SIGCONT from outside) counts toward
no time-out: neither a test's --timeout nor a worker's watchdog counts it, and the durations in the
reports leave it out."""

from __future__ import annotations

import json
import os
import signal
import time
from pathlib import Path

import pytest

from processes import group_ended
from project_files import write_project

STOPS = [pytest.param(signal.SIGTSTP, id="ctrl-z"), pytest.param(signal.SIGSTOP, id="sigstop")]

# Each test says it started, then takes half a second.
HALF_SECOND_TESTS = (
    "import os\nimport time\n\n"
    "def test_{n}():\n"
    "    open(os.path.join(os.environ['STARTED'], '{n}'), 'w').close()\n"
    "    time.sleep(0.5)\n"
)


def wait_for(predicate, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.02)


def stopped_run(cli_process, tmp_path: Path, args: list[str], stop: signal.Signals, pause: float,
                names: tuple[str, ...] = ("a", "b")):
    """Runs the suite in a process group of its own (a job, as a shell starts it), stops the whole
    group once the tests have started, leaves it stopped for `pause` seconds, then continues it."""
    root = write_project(tmp_path / "p", {f"tests/test_{n}.py": HALF_SECOND_TESTS.format(n=n) for n in names})
    started = tmp_path / "started"
    started.mkdir()
    proc = cli_process("run", *args, "--json", "r.json", cwd=root, env={"STARTED": str(started)},
                       process_group=0)
    with group_ended(proc):
        wait_for(lambda: len(list(started.iterdir())) >= 1, 60)
        os.killpg(proc.pid, stop)
        time.sleep(pause)
        os.killpg(proc.pid, signal.SIGCONT)
        out, err = proc.communicate(timeout=120)
    return proc.returncode, out, err, json.loads((root / "r.json").read_text())


# In one process the run counts a stop from Ctrl-Z (SIGTSTP) only: a SIGSTOP's start is invisible
# there, and its continue is not watched where the tests run beside the run's own signal handling.
@pytest.mark.parametrize("plan, stop", [
    pytest.param(["--serial"], signal.SIGTSTP, id="serial-ctrl-z"),
    pytest.param(["-n", "2"], signal.SIGTSTP, id="workers-ctrl-z"),
    pytest.param(["-n", "2"], signal.SIGSTOP, id="workers-sigstop"),
])
def test_a_stop_counts_toward_no_test_time_out(tmp_path, cli_process, plan, stop):
    status, out, err, report = stopped_run(cli_process, tmp_path, [*plan, "--timeout", "1"], stop, 3.0)
    assert status == 0, out + err
    assert "exceeded" not in out
    tests = report["results"]["tests"]
    assert [t["status"] for t in tests] == ["passed", "passed"]
    # Each took half a second of its own; none the three seconds the run stood stopped.
    assert all(t["duration"] < 2500 for t in tests), tests


@pytest.mark.parametrize("stop", STOPS)
def test_a_long_stop_costs_no_worker_to_the_watchdog(tmp_path, cli_process, stop):
    # The watchdog gives a worker its test's time-out and 30 s more before calling it unresponsive.
    status, out, err, report = stopped_run(cli_process, tmp_path, ["-n", "2", "--timeout", "1"], stop, 33.0)
    assert status == 0, out + err
    assert "unresponsive" not in out + err
    assert [t["status"] for t in report["results"]["tests"]] == ["passed", "passed"]
