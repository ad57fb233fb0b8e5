"""Fault injection on worker runs, end to end: whatever the tests do, every test that ran is
reported once with its real outcome in the terminal, JSON and JUnit reports, and no test that never
started is reported at all."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import textwrap
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

import pytest
from processes import group_ended, worker_processes_in

LOST = "Worker subprocess exited unexpectedly"

# Every test of these projects leaves a file named after itself in ran/ as it starts, so that the
# reports can be compared with what really ran.
RECORD = textwrap.dedent("""\
    import os, sys, time
    from pathlib import Path

    def ran(name):
        folder = Path(__file__).resolve().parent.parent / "ran"
        folder.mkdir(exist_ok=True)
        with open(folder / name, "a") as f:
            f.write(f"{os.getpid()}\\n")
    """)


def write_project(root: Path, modules: dict[str, str]) -> Path:
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for name, body in modules.items():
        (root / "tests" / f"{name}.py").write_text(RECORD + textwrap.dedent(body))
    return root


def recording_tests(names: list[str], body: str = "pass") -> str:
    return "".join(f"\ndef {n}():\n    ran({n!r})\n    {body}\n" for n in names)


def started(root: Path) -> set[str]:
    folder = root / "ran"
    return {p.name for p in folder.iterdir()} if folder.exists() else set()


@dataclass
class Reports:
    status: int
    stdout: str
    stderr: str
    json: dict[str, str]          # test name -> status
    junit: dict[str, str]         # test name -> passed, failed, error, skipped
    messages: dict[str, str]      # test name -> JSON message
    durations: dict[str, float]   # test name -> JSON duration, ms

    def terminal_failures(self) -> set[str]:
        return set(re.findall(r"^(?:FAILED|ERROR)\s+\S+::(\w+)", self.stdout, re.MULTILINE))

    def terminal_summary(self) -> str:
        lines = [line.strip() for line in self.stdout.splitlines()
                 if re.fullmatch(r"\s+(\d+ \w+( · )?)+", line)]
        return lines[-1] if lines else ""


def read_reports(root: Path, result: subprocess.CompletedProcess) -> Reports:
    data = json.loads((root / "report.json").read_text())["results"]["tests"]
    by_json = {t["name"].rsplit("::", 1)[1]: t["status"] for t in data}
    assert len(by_json) == len(data), "a test reported twice in the JSON report"
    junit: dict[str, str] = {}
    for case in ET.parse(root / "report.xml").getroot().iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        assert case.get("name") not in junit, "a test reported twice in the JUnit report"
        junit[case.get("name")] = {"failure": "failed"}.get(kinds[0], kinds[0]) if kinds else "passed"
    return Reports(result.returncode, result.stdout, result.stderr, by_json, junit,
                   {t["name"].rsplit("::", 1)[1]: t.get("message", "") for t in data},
                   {t["name"].rsplit("::", 1)[1]: t["duration"] for t in data})


REPORTS = ("--json", "report.json", "--junit-xml", "report.xml")


def run(cli, root: Path, *args: str, timeout: float = 120) -> Reports:
    return read_reports(root, cli("run", *args, *REPORTS, cwd=root, timeout=timeout))


def assert_consistent(r: Reports, expected: dict[str, str]) -> None:
    """Every report holds exactly `expected` (test name -> passed, failed or error): the JUnit
    report by kind, the JSON report by status (an error is "failed" there), the terminal by its
    failure headers."""
    assert r.junit == expected, r.stdout + r.stderr
    assert r.json == {name: "failed" if kind == "error" else kind for name, kind in expected.items()}
    assert r.terminal_failures() == {n for n, kind in expected.items() if kind in ("failed", "error")}
    assert LOST not in r.stdout + r.stderr


def test_failure_limit_reports_exactly_the_tests_that_ran(tmp_path, cli):
    # 25 tests over 4 workers; the largest module goes out first and fails at once.
    after = [f"test_after_{i}" for i in range(6)]
    modules = {"test_first": "\ndef test_fail():\n    ran('test_fail')\n    assert False\n" + recording_tests(after)}
    for m in range(6):
        modules[f"test_m{m}"] = recording_tests([f"test_m{m}_{i}" for i in range(3)], "time.sleep(0.3)")
    root = write_project(tmp_path / "limit", modules)
    r = run(cli, root, "-n", "4", "-x")
    assert r.status == 2
    ran = started(root)
    # The failing worker starts nothing after the failure; the others finish what they run.
    assert "test_fail" in ran and not ran & set(after) and len(ran) < 19
    assert_consistent(r, {name: "failed" if name == "test_fail" else "passed" for name in ran})
    assert "stopped early" in r.stdout
    summary = r.terminal_summary()
    assert summary.startswith("1 failed")


def test_a_long_test_in_flight_is_waited_for_and_keeps_its_outcome(tmp_path, cli):
    root = write_project(tmp_path / "inflight", {
        # The failure comes once the long test runs in the other worker.
        "test_a": """
            def test_fail():
                ran('test_fail')
                end = time.monotonic() + 60
                while not (Path(__file__).resolve().parent.parent / "ran" / "test_long").exists():
                    assert time.monotonic() < end
                    time.sleep(0.02)
                assert False
            """,
        "test_b": recording_tests(["test_long"], "time.sleep(5)") + recording_tests(["test_never"]),
    })
    began = time.monotonic()
    r = run(cli, root, "-n", "2", "-x")
    assert time.monotonic() - began >= 5
    assert r.status == 2
    assert started(root) == {"test_fail", "test_long"}
    assert_consistent(r, {"test_fail": "failed", "test_long": "passed"})
    assert r.durations["test_long"] >= 5000


def test_retries_never_rerun_a_lost_worker_in_the_runner(tmp_path, cli):
    root = write_project(tmp_path / "retries", {
        "test_exit": "\ndef test_exit():\n    ran('test_exit')\n    os._exit(0)\n",
        "test_genuine": "\ndef test_genuine():\n    ran('test_genuine')\n    assert 1 == 2\n",
    })
    r = run(cli, root, "-n", "2", "--retries", "1")
    assert r.status == 1, r.stdout + r.stderr
    assert r.junit == {"test_exit": "error", "test_genuine": "failed"}
    assert r.json == {"test_exit": "failed", "test_genuine": "failed"}
    assert LOST in r.messages["test_exit"]
    assert r.terminal_failures() == {"test_exit", "test_genuine"}
    # The lost test ran once, on its worker; the genuine failure once there and once on retry.
    assert len((root / "ran" / "test_exit").read_text().split()) == 1
    assert len((root / "ran" / "test_genuine").read_text().split()) == 2


FORGED_LINES = {
    # A result for a later test of the same module, a stop nobody asked for, an interrupt, and a
    # result for the forging test itself (which then fails): none of them is the worker's word.
    "result-for-another": {"outcome": "passed", "node_id": "VICTIM", "duration_ms": 1.0, "protocol_version": 7},
    "stopped": {"type": "stopped", "reason": "stop"},
    "interrupted": {"type": "interrupted", "node_id": "FORGER"},
    "result-for-itself": {"outcome": "passed", "node_id": "FORGER", "duration_ms": 1.0, "protocol_version": 7},
    "sealed-with-a-guess": {"outcome": "passed", "node_id": "VICTIM", "duration_ms": 1.0, "protocol_version": 7,
                            "seal": "0" * 32},
}


@pytest.mark.parametrize("limit", [[], ["--maxfail", "3"]], ids=["no-limit", "maxfail-3"])
@pytest.mark.parametrize("forged", sorted(FORGED_LINES))
def test_lines_a_test_writes_never_speak_for_a_test(tmp_path, cli, forged, limit):
    """A test writes a protocol line into every descriptor it can (the worker's protocol stream
    among them): every test keeps its real outcome, the line is dropped with a warning, and under a
    failure limit the run neither stalls nor stops early."""
    line = json.dumps(FORGED_LINES[forged])
    fails = "assert False" if forged == "result-for-itself" else "pass"
    root = write_project(tmp_path / "forged", {
        "test_forge": f"""
            LINE = {line!r}

            def test_forger():
                ran("test_forger")
                text = LINE.replace("VICTIM", __file__ + "::test_victim").replace("FORGER", __file__ + "::test_forger")
                for fd in range(1, 1024):
                    try:
                        os.write(fd, (text + "\\n42\\n").encode())
                    except OSError:
                        pass
                print(text)
                {fails}

            def test_victim():
                ran("test_victim")
                assert "real" == "outcome"

            def test_after():
                ran("test_after")
            """,
        "test_other": recording_tests(["test_other"], "time.sleep(0.2)"),
    })
    began = time.monotonic()
    r = run(cli, root, "-n", "2", "--warnings", *limit, timeout=90)
    assert time.monotonic() - began < 60
    assert r.status == 1, r.stdout + r.stderr
    assert started(root) == {"test_forger", "test_victim", "test_after", "test_other"}
    assert_consistent(r, {"test_forger": "failed" if fails != "pass" else "passed", "test_victim": "failed",
                          "test_after": "passed", "test_other": "passed"})
    assert "printed a line it did not write" in r.stdout + r.stderr
    assert "stopped early" not in r.stdout


def test_a_huge_worker_count_starts_no_more_workers_than_task_groups(tmp_path, cli):
    root = write_project(tmp_path / "huge", {
        "test_one": recording_tests(["test_one"]),
        "test_two": recording_tests(["test_two"]),
    })
    r = run(cli, root, "-n", "18446744073709551615", timeout=60)
    assert r.status == 0, r.stdout + r.stderr
    assert_consistent(r, {"test_one": "passed", "test_two": "passed"})
    pids = {pid for name in ("test_one", "test_two") for pid in (root / "ran" / name).read_text().split()}
    assert 1 <= len(pids) <= 2


def test_a_crashed_worker_costs_only_its_unanswered_tests(tmp_path, cli):
    root = write_project(tmp_path / "crash", {
        "test_crash": recording_tests(["test_before"]) + "\ndef test_die():\n    ran('test_die')\n    os._exit(1)\n"
                      + recording_tests(["test_after"]),
        "test_other": recording_tests(["test_fine", "test_also_fine"]),
    })
    r = run(cli, root, "-n", "2")
    assert r.status == 1
    assert r.junit == {"test_before": "passed", "test_die": "error", "test_after": "error",
                       "test_fine": "passed", "test_also_fine": "passed"}
    assert LOST in r.messages["test_die"] and LOST in r.messages["test_after"]
    assert started(root) == {"test_before", "test_die", "test_fine", "test_also_fine"}


@pytest.mark.parametrize("target", ["terminal", "runner"])
def test_ctrl_c_stops_a_worker_run(tmp_path, cli_process, target):
    """Ctrl-C at a terminal reaches the runner and its workers (their running tests end as
    interrupted); SIGINT to the runner alone lets the running tests finish. Either way nothing
    that never started is reported, and the reports, the timing cache and status 2 follow."""
    long_sleep = 60 if target == "terminal" else 3
    after = [f"test_after_{i}" for i in range(5)]
    # The largest module, with the long test first, goes out first.
    modules = {"test_long": recording_tests(["test_long"], f"time.sleep({long_sleep})") + recording_tests(after)}
    for m in range(3):
        modules[f"test_m{m}"] = recording_tests([f"test_m{m}_{i}" for i in range(3)], "time.sleep(0.4)")
    root = write_project(tmp_path / target, modules)
    proc = cli_process("run", "-n", "2", *REPORTS, cwd=root, start_new_session=True)
    with group_ended(proc):
        deadline = time.monotonic() + 60
        while not ({"test_long"} < started(root)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "test_long" in started(root)
        began = time.monotonic()
        if target == "terminal":
            os.killpg(proc.pid, signal.SIGINT)
        else:
            os.kill(proc.pid, signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
    assert time.monotonic() - began < 30
    r = read_reports(root, subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr))
    assert r.status == 2, stdout + stderr
    ran = started(root)
    assert "test_long" in ran and not ran & set(after) and len(ran) < 15
    if target == "terminal":
        # The tests running at that moment were interrupted; none other started afterwards.
        assert r.junit["test_long"] == "error"
        assert "KeyboardInterrupt" in r.messages["test_long"]
        assert set(r.junit) == set(r.json) == ran
        interrupted = {n for n, kind in r.junit.items() if kind == "error"}
        assert all("KeyboardInterrupt" in r.messages[n] for n in interrupted)
        assert r.terminal_failures() == interrupted
    else:
        assert_consistent(r, {name: "passed" for name in ran})
    assert LOST not in stdout + stderr
    assert "stopped early" in stdout
    assert (root / ".vornale_cache" / "timings.json").is_file()


def test_a_test_raising_keyboard_interrupt_stops_the_run(tmp_path, cli):
    after = [f"test_after_{i}" for i in range(4)]
    modules = {"test_raise": "\ndef test_raise():\n    ran('test_raise')\n    raise KeyboardInterrupt\n"
                             + recording_tests(after)}
    for m in range(4):
        modules[f"test_m{m}"] = recording_tests([f"test_m{m}_{i}" for i in range(3)], "time.sleep(0.3)")
    root = write_project(tmp_path / "raise", modules)
    r = run(cli, root, "-n", "2")
    assert r.status == 2, r.stdout + r.stderr
    ran = started(root)
    assert "test_raise" in ran and not ran & set(after) and len(ran) < 10
    assert_consistent(r, {name: "error" if name == "test_raise" else "passed" for name in ran})
    assert "KeyboardInterrupt" in r.messages["test_raise"]
    assert "stopped early" in r.stdout


@pytest.mark.parametrize("broken", [
    pytest.param("def test_broken(:\n", id="collection-error"),
    pytest.param("\ndef test_only():\n    pass\n", id="node-id-matches-nothing"),
])
def test_a_run_that_ends_before_its_tests_leaves_no_worker_behind(tmp_path, cli, broken):
    """Workers start while the run still collects; a run that ends there takes them down."""
    root = write_project(tmp_path / "early", {"test_a": recording_tests(["test_a"]), "test_b": broken})
    target = ["tests/test_b.py::test_missing"] if "test_only" in broken else []
    result = cli("run", "-n", "2", *target, cwd=root, timeout=60)
    assert result.returncode == (4 if target else 3), result.stdout + result.stderr
    assert started(root) == set()
    deadline = time.monotonic() + 10
    while worker_processes_in(root) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert worker_processes_in(root) == []


THREAD_PROBE = textwrap.dedent("""\
    import os
    from pathlib import Path

    def record_threads(where):
        folder = Path(__file__).resolve().parent.parent / "threads"
        folder.mkdir(exist_ok=True)
        count = len(os.listdir("/proc/self/task"))
        (folder / f"{where}-{os.getpid()}").write_text(str(count))
    """)


def test_project_code_in_the_runner_never_finds_a_thread_of_the_run_beside_it(tmp_path, cli):
    """Workers start while the run collects, but the runner's own threads for them (starting them,
    reading them) are gone before project code is imported and come only with the worker phase: code
    that forks at import time, or an in-process test that forks, sees a single-threaded process."""
    root = write_project(tmp_path / "threads", {})
    tests = root / "tests"
    (tests / "conftest.py").write_text(THREAD_PROBE + "record_threads('conftest')\n")
    for name in ("test_a", "test_b", "test_c"):
        (tests / f"{name}.py").write_text(
            THREAD_PROBE + "import vornale as vor\n\nrecord_threads('import')\n\n"
            "def test_plain():\n    pass\n\n"
            f"@vor.mark.inprocess\ndef test_{name}_inprocess():\n    record_threads('inprocess')\n")
    result = cli("run", "-n", "3", cwd=root, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    runner = {p.name.rsplit("-", 1)[1] for p in (root / "threads").iterdir() if p.name.startswith("inprocess-")}
    assert len(runner) == 1  # the in-process tests ran in the runner itself
    pid = runner.pop()
    in_runner = {p.name: p.read_text() for p in (root / "threads").iterdir() if p.name.endswith(f"-{pid}")}
    assert {name.split("-")[0] for name in in_runner} == {"conftest", "import", "inprocess"}
    assert set(in_runner.values()) == {"1"}, in_runner


def test_a_large_suite_finds_no_thread_of_the_run_beside_its_code_cold_or_warm(tmp_path, cli):
    """Enough files that the runner scans them on threads of its own and looks them up in its caches
    on several cores: those threads are gone before project code is imported, whether the files are
    scanned afresh, found in the caches, or scanned again for strict mode."""
    root = write_project(tmp_path / "many", {})
    tests = root / "tests"
    (tests / "conftest.py").write_text(THREAD_PROBE + "record_threads('conftest')\n")
    filler = "# " + "x" * 76 + "\n"
    for n in range(80):
        (tests / f"test_m{n:02d}.py").write_text(
            THREAD_PROBE + "record_threads('import')\n\n" + filler * 50
            + f"def test_{n}():\n    record_threads('test')\n    assert True, 'fine'\n")
    for label, args in (("cold", ["--serial"]), ("warm", ["--serial"]), ("strict", ["--serial", "--strict=enforce"])):
        result = cli("run", *args, cwd=root, timeout=120)
        assert result.returncode == 0, (label, result.stdout + result.stderr)
        counts = {p.read_text() for p in (root / "threads").iterdir()}
        assert counts == {"1"}, (label, sorted(p.name + "=" + p.read_text() for p in (root / "threads").iterdir()
                                               if p.read_text() != "1"))
        assert (root / ".vornale_cache" / "prescan").is_file(), label
        for p in (root / "threads").iterdir():
            p.unlink()


CRASHES = {
    "os-exit": "os._exit(3)",
    "sigkill": "os.kill(os.getpid(), signal.SIGKILL)",
    "segfault": "import ctypes; ctypes.string_at(0)",
    "abort": "os.abort()",
}


@pytest.mark.parametrize("limit", ["-x", "--maxfail=2"])
@pytest.mark.parametrize("crash", sorted(CRASHES))
def test_a_crash_that_reaches_the_failure_limit_leaves_the_tests_after_it_unreported(tmp_path, cli, crash, limit):
    """The crash is the failure that reaches the limit (under --maxfail=2 after a genuine failure in
    the same worker): the tests of its group that never started are not reported, nor counted."""
    first = "\ndef test_fails_first():\n    ran('test_fails_first')\n    assert False\n" if limit != "-x" else ""
    after = [f"test_after_{i}" for i in range(3)]
    root = write_project(tmp_path / "crash", {
        "test_crash": "import signal\n" + first + recording_tests(["test_before"])
                      + f"\ndef test_die():\n    ran('test_die')\n    {CRASHES[crash]}\n" + recording_tests(after),
        "test_other": recording_tests([f"test_other_{i}" for i in range(3)], "time.sleep(0.3)"),
    })
    began = time.monotonic()
    r = read_reports(root, cli("run", "-n", "2", limit, *REPORTS, "--timeout", "20", cwd=root, timeout=120))
    assert time.monotonic() - began < 90
    assert r.status == 2, r.stdout + r.stderr
    ran = started(root)
    assert "test_die" in ran and not ran & set(after)
    assert set(r.junit) == set(r.json) == ran
    assert r.junit["test_die"] == "error" and LOST in r.messages["test_die"]
    assert r.junit.get("test_fails_first", "failed") == "failed"
    assert {n for n, kind in r.junit.items() if kind == "passed"} == ran - {"test_die", "test_fails_first"}
    assert r.terminal_failures() == ran & {"test_die", "test_fails_first"}
    assert "stopped early" in r.stdout
    assert r.terminal_summary().startswith("1 failed" if first else "1 error"), r.terminal_summary()


@pytest.mark.parametrize("workers", ["2", "4"])
@pytest.mark.parametrize("crash", sorted(CRASHES))
def test_a_crash_after_many_fast_tests_keeps_every_answer_given_before_it(tmp_path, cli, crash, workers):
    """Answers reach the run in batches, yet a worker that dies has lost none it gave: every fast test
    before the crash keeps its pass, the test that killed the worker is the one reported lost, and
    no test that ran is reported with another test's outcome."""
    fast = [f"test_fast_{i}" for i in range(300)]
    after = [f"test_after_{i}" for i in range(3)]
    modules = {"test_crash": "import signal\n" + recording_tests(fast)
                             + f"\ndef test_die():\n    ran('test_die')\n    {CRASHES[crash]}\n"
                             + recording_tests(after)}
    others = {f"test_m{m}": [f"test_m{m}_{i}" for i in range(40)] for m in range(8)}
    for name, tests in others.items():
        modules[name] = recording_tests(tests)
    root = write_project(tmp_path / "crash", modules)
    r = run(cli, root, "-n", workers)
    assert r.status == 1, r.stdout + r.stderr
    ran = started(root)
    assert set(fast) | {"test_die"} <= ran and not ran & set(after)
    assert r.junit["test_die"] == "error" and LOST in r.messages["test_die"]
    # Every test that ran and lived to answer passed; every other reported test was lost.
    for name, kind in r.junit.items():
        if name in ran and name != "test_die":
            assert kind == "passed", (name, r.messages[name])
        elif name != "test_die":
            assert kind == "error" and LOST in r.messages[name], (name, kind, r.messages[name])
    # Whatever the dead worker had been handed ahead of need went to the others.
    everything = set(fast) | {"test_die"} | set(after) | {t for tests in others.values() for t in tests}
    assert set(r.json) == set(r.junit) == everything
    assert ran == everything - set(after)


def test_a_test_that_spoils_the_shared_results_is_a_clear_error_that_loses_no_earlier_answer(tmp_path, cli):
    before = [f"test_before_{i}" for i in range(50)]
    root = write_project(tmp_path / "spoil", {
        "test_spoil": recording_tests(before) + textwrap.dedent("""

            def test_spoil():
                import gc
                ran("test_spoil")
                area = next(o for o in gc.get_objects() if type(o).__name__ == "ResultRing")
                area._data[area._pos % area._size] = 9
                area._pos += 8
            """) + recording_tests(["test_next"]),
        "test_other": recording_tests([f"test_other_{i}" for i in range(30)]),
    })
    r = run(cli, root, "-n", "2", "--warnings")
    assert r.status == 1, r.stdout + r.stderr
    assert {n: r.junit[n] for n in before} == dict.fromkeys(before, "passed")
    assert r.junit["test_spoil"] == "error" and "Worker results damaged: unknown record mark 9" in r.messages["test_spoil"]
    assert r.junit["test_next"] == "error"
    assert {n for n, kind in r.junit.items() if n.startswith("test_other")} == {f"test_other_{i}" for i in range(30)}
    assert all(r.junit[f"test_other_{i}"] == "passed" for i in range(30))
    assert "wrote damaged results" in r.stdout + r.stderr


WONT_EXIT = {
    "non-daemon-thread": "threading.Thread(target=time.sleep, args=(3600,)).start()",
    "hanging-atexit": "atexit.register(time.sleep, 3600)",
    "atexit-ignoring-sigterm": "signal.signal(signal.SIGTERM, signal.SIG_IGN); atexit.register(time.sleep, 3600)",
}


@pytest.mark.parametrize("timeout", [[], ["--timeout", "1"]], ids=["no-timeout", "timeout-1"])
@pytest.mark.parametrize("how", sorted(WONT_EXIT))
def test_a_worker_that_will_not_exit_is_killed_after_a_short_grace(tmp_path, cli, how, timeout):
    """Once every result is in and the teardowns are over, a worker kept alive by a thread or an exit
    handler gets a short fixed grace and is then killed: the run ends within seconds, with its reports
    and a warning, and the process-lifetime teardown still ran."""
    root = write_project(tmp_path / "exit", {
        "test_stuck": "import atexit, signal, threading\nimport vornale as vor\n"
                      f"\ndef test_stuck(resource: vor.Fixture[int]):\n    ran('test_stuck')\n    {WONT_EXIT[how]}\n"
                      + recording_tests(["test_after"]),
        "test_other": recording_tests(["test_other"]),
    })
    (root / "pyproject.toml").write_text('[tool.vornale]\ntestpaths = ["tests"]\n')
    (root / "tests" / "__fixtures__.py").write_text(
        RECORD + "import vornale as vor\n\n"
        "@vor.fixture(lifetime='process')\ndef resource():\n    yield 1\n    ran('teardown')\n")
    began = time.monotonic()
    r = run(cli, root, "-n", "2", "--warnings", *timeout, timeout=120)
    assert time.monotonic() - began < 40
    assert r.status == 0, r.stdout + r.stderr
    assert started(root) == {"test_stuck", "test_after", "test_other", "teardown"}
    assert_consistent(r, {"test_stuck": "passed", "test_after": "passed", "test_other": "passed"})
    assert "it was killed" in r.stdout + r.stderr
    assert worker_processes_in(root) == []


@pytest.mark.parametrize("workers", ["2", "3"])
def test_a_worker_lost_with_many_quick_groups_written_ahead_leaves_each_to_another_once(tmp_path, cli, workers):
    """Quick groups are written to a worker several at a time. When it dies, the groups it had not
    begun run on the other workers: every test runs once and is reported once, and only the tests
    of the group it died in are lost."""
    modules = {f"test_m{m:02d}": recording_tests([f"test_m{m:02d}_{i}" for i in range(5)]) for m in range(80)}
    doomed = [f"test_m40_{i}" for i in range(2)]
    after = [f"test_m40_{i}" for i in range(3, 5)]
    modules["test_m40"] = ("import signal\n" + recording_tests(doomed) + "\ndef test_die():\n    ran('test_die')\n"
                           f"    {CRASHES['sigkill']}\n" + recording_tests(after))
    root = write_project(tmp_path / "ahead", modules)
    r = run(cli, root, "-n", workers)
    assert r.status == 1, r.stdout + r.stderr
    everything = {t for m in range(80) if m != 40 for t in (f"test_m{m:02d}_{i}" for i in range(5))}
    everything |= set(doomed) | {"test_die"} | set(after)
    assert set(r.junit) == set(r.json) == everything
    ran = started(root)
    assert ran == everything - set(after)
    twice = [name for name in ran if len((root / "ran" / name).read_text().splitlines()) != 1]
    assert not twice
    for name, kind in r.junit.items():
        if name == "test_die" or name in after:
            assert kind == "error" and LOST in r.messages[name], (name, kind, r.messages[name])
        else:
            assert kind == "passed", (name, r.messages[name])
