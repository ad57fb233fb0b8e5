"""Fault injection in the calling interpreter: whatever a test does, the run ends, every test that ran
keeps its real outcome in every report (terminal, JSON, JUnit XML), and the run's output survives.

Each case is a small project written on the spot and run end to end; the bounds on run time are
generous and only there to turn a hang into a failure.
"""

from __future__ import annotations

import functools
import json
import os
import pty
import signal
import subprocess
import sys
import textwrap
import time
import xml.etree.ElementTree as ET
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest
from cache_records import msgpack

from pty_read import read_terminal

# JUnit and JSON each have their own words for an outcome; a test's outcome is checked in all three
# reports as (terminal word, JSON status, JUnit element).
PASSED = ("passed", "passed", None)
FAILED = ("failed", "failed", "failure")
ERROR = ("error", "failed", "error")
TIMEOUT = ("timeout", "failed", "error")


@dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    json_tests: dict[str, dict]
    junit_tests: dict[str, str | None]

    def outcomes(self) -> dict[str, tuple[str, str | None]]:
        """Test name -> (JSON status, JUnit element) over both report files, which must agree on the
        set of tests."""
        assert set(self.json_tests) == set(self.junit_tests), (self.json_tests, self.junit_tests)
        return {name: (self.json_tests[name]["status"], self.junit_tests[name]) for name in self.json_tests}

    def message(self, name: str) -> str:
        return self.json_tests[name].get("message", "")


def write_project(root: Path, files: dict[str, str], config: str = "") -> Path:
    root.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n" + textwrap.dedent(config))
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def read_reports(root: Path) -> tuple[dict[str, dict], dict[str, str | None]]:
    data = json.loads((root / "report.json").read_text())
    json_tests = {t["name"].split("::", 1)[1]: t for t in data["results"]["tests"]}
    junit_tests: dict[str, str | None] = {}
    for case in ET.parse(root / "report.xml").getroot().iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        junit_tests[case.get("name")] = kinds[0] if kinds else None
    return json_tests, junit_tests


def report_args(root: Path) -> list[str]:
    return ["--json", str(root / "report.json"), "--junit-xml", str(root / "report.xml")]


def run_suite(cli, root: Path, *args: str, timeout: float = 120) -> Run:
    mode = () if "-n" in args else ("--serial",)
    result = cli("run", *mode, *args, *report_args(root), cwd=root, timeout=timeout)
    json_tests, junit_tests = read_reports(root)
    return Run(result.returncode, result.stdout, result.stderr, json_tests, junit_tests)


def expect(run: Run, expected: dict[str, tuple[str, str, str | None]]) -> None:
    """Every report holds exactly the expected tests with their outcomes."""
    assert run.outcomes() == {name: (o[1], o[2]) for name, o in expected.items()}, run.stdout + run.stderr
    for name, outcome in expected.items():
        if outcome[0] in ("failed", "error", "timeout"):
            assert f"::{name}\n" in run.stdout, (name, run.stdout)


# -- time-outs bound set-up and teardown ---------------------------------------------------------

HANGING_FIXTURES = """
    import time
    import vornale as vor

    @vor.fixture
    def hangs_in_teardown() -> int:
        yield 1
        time.sleep(3600)

    @vor.fixture
    def hangs_in_setup() -> int:
        time.sleep(3600)
        yield 1

    @vor.fixture
    def also_hangs_in_teardown() -> int:
        yield 2
        time.sleep(3600)

    @vor.fixture(lifetime="module")
    def module_hangs_in_teardown() -> int:
        yield 3
        time.sleep(3600)

    def test_teardown_hangs(hangs_in_teardown: vor.Fixture[int]):
        assert hangs_in_teardown == 1

    def test_setup_hangs(hangs_in_setup: vor.Fixture[int]):
        pass

    def test_two_teardowns_hang(hangs_in_teardown: vor.Fixture[int], also_hangs_in_teardown: vor.Fixture[int]):
        pass

    def test_call_and_teardown_hang(hangs_in_teardown: vor.Fixture[int]):
        time.sleep(3600)

    def test_fails_then_teardown_hangs(hangs_in_teardown: vor.Fixture[int]):
        assert hangs_in_teardown == 2

    def test_uses_module_fixture(module_hangs_in_teardown: vor.Fixture[int]):
        pass

    def test_after_all_that():
        pass
"""


@pytest.mark.parametrize("how", [("--timeout", "1"), ("marked",), ("--timeout", "1", "-n", "2")],
                         ids=["option", "mark", "option-on-workers"])
def test_time_out_bounds_fixture_setup_and_teardown(cli, tmp_path, how):
    source = HANGING_FIXTURES
    if how == ("marked",):
        source = source.replace("\n    def test_", "\n    @vor.mark.timeout(1)\n    def test_")
    root = write_project(tmp_path / "p", {"test_hang.py": source})
    run = run_suite(cli, root, "--warnings", *how if how[0] == "--timeout" else (), timeout=90)
    assert run.status == 1
    expect(run, {
        "test_teardown_hangs": TIMEOUT,
        "test_setup_hangs": TIMEOUT,
        "test_two_teardowns_hang": TIMEOUT,
        "test_call_and_teardown_hang": TIMEOUT,
        "test_fails_then_teardown_hangs": FAILED,
        "test_uses_module_fixture": PASSED,
        "test_after_all_that": PASSED,
    })
    assert run.message("test_teardown_hangs") == \
        "Test exceeded 1s timeout in the teardown of fixture 'hangs_in_teardown'"
    assert run.message("test_setup_hangs") == "Test exceeded 1s timeout"
    assert run.message("test_call_and_teardown_hang") == "Test exceeded 1s timeout"
    # The module fixture's teardown is cut by the time-out of the test that built it and reported
    # at its boundary; the run goes on.
    assert "'module_hangs_in_teardown' did not finish its teardown within the 1s timeout" in run.stdout + run.stderr


def test_time_out_of_a_test_covers_its_teardown_as_a_whole(cli, tmp_path):
    root = write_project(tmp_path / "p", {"test_slow.py": """
        import time
        import vornale as vor

        @vor.fixture
        def slow_teardown() -> int:
            yield 1
            time.sleep(1.5)

        @vor.mark.timeout(2)
        def test_call_and_teardown_exceed_the_limit(slow_teardown: vor.Fixture[int]):
            time.sleep(1.5)

        @vor.mark.timeout(30)
        def test_within_the_limit(slow_teardown: vor.Fixture[int]):
            pass
    """})
    run = run_suite(cli, root, timeout=90)
    expect(run, {"test_call_and_teardown_exceed_the_limit": TIMEOUT, "test_within_the_limit": PASSED})


MANY_HANGING_TEARDOWNS = "import time\nimport vornale as vor\n" + "".join(
    f"\n@vor.fixture\ndef hangs_{i}() -> int:\n    yield {i}\n    time.sleep(3600)\n" for i in range(20)) + (
    "\ndef test_times_out_with_twenty_hanging_teardowns("
    + ", ".join(f"hangs_{i}: vor.Fixture[int]" for i in range(20)) + "):\n    time.sleep(3600)\n"
    "\ndef test_next():\n    pass\n")


@pytest.mark.parametrize("args", [(), ("-n", "2")], ids=["in-process", "workers"])
def test_after_a_time_out_the_teardowns_share_one_grace(cli, tmp_path, args):
    """Twenty hanging teardowns after a time-out cost one bounded grace, not one each: the test
    gets its time-out within the worker's watchdog, and the next test runs."""
    root = write_project(tmp_path / "p", {"test_many.py": MANY_HANGING_TEARDOWNS})
    began = time.monotonic()
    run = run_suite(cli, root, "--timeout", "2", *args, timeout=120)
    # One grace per teardown would take 2 s + 20 x 2 s, past a worker's watchdog (2 s + 30 s).
    assert time.monotonic() - began < 30
    assert run.status == 1, run.stdout + run.stderr
    expect(run, {"test_times_out_with_twenty_hanging_teardowns": TIMEOUT, "test_next": PASSED})
    assert run.message("test_times_out_with_twenty_hanging_teardowns") == "Test exceeded 2s timeout"
    assert "unresponsive" not in run.stdout + run.stderr


# -- huge time-outs mean no limit ----------------------------------------------------------------

HUGE_MARKS = """
    import vornale as vor

    @vor.mark.timeout(1e308)
    def test_float_mark():
        pass

    @vor.mark.timeout(10**400)
    def test_int_beyond_floats():
        pass

    @vor.mark.timeout(2**64 - 1)
    def test_largest_u64():
        pass

    @vor.mark.timeout(float("inf"))
    def test_infinite():
        pass

    def test_unmarked():
        pass
"""


@pytest.mark.parametrize(("config", "args"), [
    ("", ()),
    ("", ("--timeout", "18446744073709551615")),
    ("timeout = 9223372036854775807\n", ()),
    ("timeout_multiplier = 1e308\n", ()),
    ("timeout = 9223372036854775807\n", ("-n", "2")),
], ids=["marks", "option", "config", "multiplier", "workers"])
def test_huge_time_outs_saturate(cli, tmp_path, config, args):
    root = write_project(tmp_path / "p", {"test_huge.py": HUGE_MARKS}, config)
    names = ["test_float_mark", "test_int_beyond_floats", "test_largest_u64", "test_infinite", "test_unmarked"]
    for attempt in range(2):
        run = run_suite(cli, root, *args)
        assert run.status == 0, run.stdout + run.stderr
        expect(run, {name: PASSED for name in names})
        if attempt == 0 and "timeout_multiplier" in config:
            # The second run takes its time-outs from cached durations grown to the float limit.
            cache = root / ".vornale_cache" / "timings.json"
            data = json.loads(cache.read_text())
            for entry in data["timings"].values():
                entry["duration_ms"] = 1e308
            cache.write_text(json.dumps(data))
        elif attempt == 0:
            break
    assert "OverflowError" not in run.stdout + run.stderr


# -- warnings ------------------------------------------------------------------------------------

def test_two_hundred_thousand_warnings_are_reported_in_time(cli, tmp_path):
    root = write_project(tmp_path / "p", {"test_warn.py": """
        import warnings

        def test_distinct():
            for i in range(200_000):
                warnings.warn(f"warning {i}")

        def test_repeated():
            for i in range(200_000):
                warnings.warn("the same")
    """})
    # A quadratic step takes minutes here; a linear one a second or two.
    run = run_suite(cli, root, "--warnings", timeout=60)
    assert run.status == 0
    expect(run, {"test_distinct": PASSED, "test_repeated": PASSED})
    assert run.message("test_distinct").endswith("UserWarning: warning 9\n... and 199990 more")
    assert run.message("test_repeated") == "UserWarning: the same"


# -- hostile files never block -------------------------------------------------------------------

TWO_TESTS = {"tests/test_a.py": "def test_one():\n    pass\n", "tests/sub/test_b.py": "def test_two():\n    pass\n"}


def make_hostile(path: Path, kind: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() or path.is_symlink():
        path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        path.symlink_to("/dev/zero")  # endless as well
    elif kind == "huge":
        with open(path, "wb") as handle:  # sparse: no disk space, but past the size cap
            handle.truncate(300 << 20)


@pytest.mark.parametrize("kind", ["fifo", "device", "huge"])
def test_a_timing_cache_that_is_no_regular_file_is_rebuilt(cli, tmp_path, kind):
    root = write_project(tmp_path / "p", TWO_TESTS)
    cache = root / ".vornale_cache" / "timings.json"
    make_hostile(cache, kind)
    run = run_suite(cli, root, timeout=60)
    assert run.status == 0, run.stdout + run.stderr
    expect(run, {"test_one": PASSED, "test_two": PASSED})
    # Written anew, whole, as a regular file.
    assert cache.is_file() and not cache.is_symlink()
    assert set(json.loads(cache.read_text())["timings"]) == {"./tests/test_a.py::test_one",
                                                              "./tests/sub/test_b.py::test_two"}


@pytest.mark.parametrize("kind", ["fifo", "device", "huge"])
def test_a_configuration_that_is_no_regular_file_gives_the_defaults_with_a_warning(cli, tmp_path, kind):
    root = write_project(tmp_path / "p", TWO_TESTS, "timeout = 0\n")
    make_hostile(root / "pyproject.toml", kind)
    run = run_suite(cli, root, timeout=60)
    assert run.status == 0, run.stdout + run.stderr
    expect(run, {"test_one": PASSED, "test_two": PASSED})
    reason = "is larger than 256 MiB" if kind == "huge" else "is not a regular file"
    assert f"warning: {root / 'pyproject.toml'}: pyproject.toml {reason} — running with default vornale config" \
        in run.stderr


@pytest.mark.parametrize("home", ["conftest.py", "tests/sub/__fixtures__.py"])
def test_a_fifo_in_place_of_a_fixture_home_is_a_clear_error(cli, tmp_path, home):
    root = write_project(tmp_path / "p", TWO_TESTS)
    make_hostile(root / home, "fifo")
    result = cli("run", "--serial", cwd=root, timeout=60)
    assert result.returncode == 3, result.stdout + result.stderr
    assert f"{root / home} is not a regular file (a FIFO, a device or a socket cannot hold Python source)" \
        in result.stdout


@pytest.mark.parametrize(("entries", "expected"), [
    ('["tests", "tests\\u0000x"]', {"test_one": PASSED, "test_two": PASSED}),
    ('["tests\\u0000x"]', {}),
    ('["tests/sub\\u0000", "tests/test_a.py"]', {"test_one": PASSED}),
], ids=["beside-a-real-entry", "alone", "beside-a-file"])
def test_a_testpaths_entry_holding_nul_contributes_nothing(cli, tmp_path, entries, expected):
    root = write_project(tmp_path / "p", TWO_TESTS, f"testpaths = {entries}\n")
    run = run_suite(cli, root, timeout=60)
    assert run.status == 0, run.stdout + run.stderr
    expect(run, expected)
    for verb in (("query", "tests"), ("query", "tests", "--count")):
        listed = cli(*verb, cwd=root, timeout=60)
        assert listed.returncode == 0, listed.stdout + listed.stderr


# -- Ctrl-C --------------------------------------------------------------------------------------

INTERRUPTED_SUITE = {
    "tests/test_a.py": """
        import os
        import time
        import vornale as vor

        def note(text):
            with open(os.environ["EVENTS"], "a") as handle:
                handle.write(text + "\\n")

        @vor.fixture
        def per_test() -> int:
            yield 1
            note("per_test torn down")

        @vor.fixture(lifetime="module")
        def per_module() -> int:
            yield 1
            note("per_module teardown started")
            time.sleep(float(os.environ.get("MODULE_TEARDOWN_SECONDS", "0")))
            note("per_module torn down")

        def test_first(per_test: vor.Fixture[int], per_module: vor.Fixture[int]):
            pass

        def test_running(per_test: vor.Fixture[int], per_module: vor.Fixture[int]):
            note("test_running started")
            if os.environ.get("RAISE_IT"):
                raise KeyboardInterrupt
            time.sleep(float(os.environ.get("TEST_SECONDS", "120")))

        def test_after_in_module():
            note("test_after_in_module started")
    """,
    "tests/test_b.py": """
        def test_in_another_module():
            pass
    """,
}


def wait_for(path: Path, text: str, seconds: float = 60) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if path.exists() and text in path.read_text():
            return
        time.sleep(0.05)
    raise AssertionError(f"{text!r} never appeared in {path}")


def start_run(cli_process, root: Path, env: dict[str, str], *args: str) -> subprocess.Popen:
    return cli_process("run", "--serial", *args, *report_args(root), cwd=root, env=env)


def finish(root: Path, proc: subprocess.Popen, timeout: float = 60) -> Run:
    stdout, stderr = proc.communicate(timeout=timeout)
    json_tests, junit_tests = read_reports(root)
    return Run(proc.returncode, stdout, stderr, json_tests, junit_tests)


INTERRUPTED_OUTCOMES = {"test_first": PASSED, "test_running": ERROR}


@pytest.mark.parametrize("how", ["sigint", "raised"])
def test_ctrl_c_stops_the_run_cleanly(cli_process, tmp_path, how):
    root = write_project(tmp_path / "p", INTERRUPTED_SUITE)
    events = root / "events.txt"
    env = {"EVENTS": str(events)}
    if how == "raised":
        env["RAISE_IT"] = "1"
    proc = start_run(cli_process, root, env)
    if how == "sigint":
        wait_for(events, "test_running started")
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
    run = finish(root, proc)
    assert run.status == 2, run.stdout + run.stderr
    # Only the tests that ran are reported: no new test started after the stop.
    expect(run, INTERRUPTED_OUTCOMES)
    assert run.message("test_running").endswith("test_running — interrupted (KeyboardInterrupt)")
    assert "  1 error · 1 passed" in run.stdout
    # Fixtures were torn down: the running test's own, then its module's.
    assert events.read_text().splitlines() == [
        "per_test torn down", "test_running started", "per_test torn down",
        "per_module teardown started", "per_module torn down"]
    # The timing cache holds the tests that ran.
    cache = json.loads((root / ".vornale_cache" / "timings.json").read_text())
    assert {name.split("::")[1]: entry["last_outcome"] for name, entry in cache["timings"].items()} == \
        {"test_first": "passed", "test_running": "error"}


def test_ctrl_c_between_tests_starts_no_new_test(cli_process, tmp_path):
    root = write_project(tmp_path / "p", INTERRUPTED_SUITE)
    events = root / "events.txt"
    # The press comes while the first module's fixtures are torn down, after its last test: the
    # teardown completes, and the other module's test never starts.
    proc = start_run(cli_process, root, {"EVENTS": str(events), "TEST_SECONDS": "0", "MODULE_TEARDOWN_SECONDS": "5"})
    wait_for(events, "per_module teardown started")
    proc.send_signal(signal.SIGINT)
    run = finish(root, proc)
    assert run.status == 2, run.stdout + run.stderr
    expect(run, {"test_first": PASSED, "test_running": PASSED, "test_after_in_module": PASSED})
    assert events.read_text().splitlines()[-1] == "per_module torn down"


def test_a_second_ctrl_c_during_teardown_ends_the_process_at_once(cli_process, tmp_path):
    root = write_project(tmp_path / "p", INTERRUPTED_SUITE)
    events = root / "events.txt"
    proc = start_run(cli_process, root, {"EVENTS": str(events), "MODULE_TEARDOWN_SECONDS": "600"})
    wait_for(events, "test_running started")
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    wait_for(events, "per_module teardown started")
    time.sleep(0.2)
    started = time.monotonic()
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=60)
    assert time.monotonic() - started < 30
    assert proc.returncode == -signal.SIGINT, stdout + stderr
    assert "Ctrl-C again to stop at once" in stderr
    assert "interrupted again — stopping at once" in stderr
    assert "per_module torn down" not in events.read_text()


# -- output stays with the runner ----------------------------------------------------------------

CLOSING_SUITE = {"test_fd.py": """
    import os

    def test_closes_stdout():
        os.close(1)

    def test_redirects_stderr():
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)

    def test_fails_afterwards():
        assert 1 == 2

    def test_last():
        pass
"""}
CLOSING_OUTCOMES = {"test_closes_stdout": PASSED, "test_redirects_stderr": PASSED,
                    "test_fails_afterwards": FAILED, "test_last": PASSED}


def test_a_test_closing_stdout_and_stderr_does_not_cut_the_output(cli, tmp_path):
    root = write_project(tmp_path / "p", CLOSING_SUITE)
    run = run_suite(cli, root, "-v")
    assert run.status == 1
    expect(run, CLOSING_OUTCOMES)
    assert "..F." in run.stdout
    assert "  1 failed · 3 passed" in run.stdout
    assert "scheduling: serial" in run.stderr


def test_the_progress_bar_and_the_summary_reach_a_terminal_after_a_test_closed_it(cli_process, tmp_path):
    root = write_project(tmp_path / "p", CLOSING_SUITE)
    controller, terminal = pty.openpty()
    proc = cli_process("run", "--serial", "--color", "never", *report_args(root), cwd=root,
                       stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal, text=False)
    os.close(terminal)
    shown = bytearray()
    read_terminal(controller, shown)
    os.close(controller)
    assert proc.wait(timeout=60) == 1
    text = shown.decode("utf-8", "replace")
    assert "  1 failed · 3 passed" in text
    assert "test_fails_afterwards" in text
    json_tests, junit_tests = read_reports(root)
    assert Run(1, text, "", json_tests, junit_tests).outcomes() == \
        {name: (o[1], o[2]) for name, o in CLOSING_OUTCOMES.items()}


# A conftest that closes both descriptors as it is imported: what the run itself says after
# collection (the profile, a node id that matches nothing) still reaches the user.
CLOSING_CONFTEST = {"conftest.py": """
    import os

    os.close(1)
    os.close(2)
""", "test_a.py": """
    def test_one():
        pass
"""}


def test_the_run_s_own_lines_survive_a_conftest_closing_both_descriptors(cli, tmp_path):
    root = write_project(tmp_path / "p", CLOSING_CONFTEST)
    profiled = cli("run", "--serial", "--collection-profile", cwd=root)
    assert profiled.returncode == 0, profiled.stdout + profiled.stderr
    assert "1 passed" in profiled.stdout
    assert "Collection profile (" in profiled.stderr
    unmatched = cli("run", "--serial", "test_a.py::test_none", cwd=root)
    assert unmatched.returncode == 4, unmatched.stdout + unmatched.stderr
    assert "test_a.py::test_none" in unmatched.stderr


def test_a_huge_teardown_message_from_a_worker_arrives_truncated(cli, tmp_path):
    root = write_project(tmp_path / "p", {"test_noisy.py": """
        import vornale as vor

        @vor.fixture(lifetime="module")
        def noisy() -> int:
            yield 1
            raise RuntimeError("x" * 11_000_000 + "END")

        def test_uses_it(noisy: vor.Fixture[int]):
            pass

        def test_other():
            pass
    """})
    run = run_suite(cli, root, "-n", "2", "--warnings")
    assert run.status == 0, run.stderr
    expect(run, {"test_uses_it": PASSED, "test_other": PASSED})
    assert "fixture 'noisy' failed during teardown: RuntimeError: xxxx" in run.stdout
    assert "... (truncated)" in run.stdout and "END" not in run.stdout


# Delays past the clock's range are as long as any other: no retry starts before the press.
@pytest.mark.parametrize("delay", [600, 10**11, 2**63 - 1])
def test_ctrl_c_while_waiting_to_retry_stops_at_once(cli_process, tmp_path, delay):
    root = write_project(tmp_path / "p", {"test_r.py": """
        import os

        def test_fails():
            with open(os.environ["EVENTS"], "a") as handle:
                handle.write("attempt\\n")
            assert False
    """}, f"retries_delay = {delay}\n")
    events = root / "events.txt"
    proc = start_run(cli_process, root, {"EVENTS": str(events)}, "--retries", "3")
    wait_for(events, "attempt")
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    run = finish(root, proc, timeout=60)
    assert run.status == 2, run.stdout + run.stderr
    expect(run, {"test_fails": FAILED})
    assert events.read_text() == "attempt\n"  # no retry started after the press


def test_the_coverage_report_survives_a_test_that_took_stdout_away(cli, tmp_path):
    pytest.importorskip("coverage")
    root = write_project(tmp_path / "p", {
        "mylib.py": "def double(x):\n    return 2 * x\n",
        "tests/test_cov.py": """
            import io
            import os
            import sys

            import mylib

            def test_uses_the_library():
                assert mylib.double(2) == 4

            def test_takes_stdout_away():
                sys.stdout = io.StringIO()
                os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        """})
    run = run_suite(cli, root, "--cov")
    assert run.status == 0, run.stdout + run.stderr
    expect(run, {"test_uses_the_library": PASSED, "test_takes_stdout_away": PASSED})
    assert "  2 passed" in run.stdout
    assert "mylib.py" in run.stdout  # the coverage table


def test_a_fifo_ignore_file_does_not_block_discovery(cli, tmp_path):
    root = write_project(tmp_path / "p", TWO_TESTS)
    make_hostile(root / "tests" / ".ignore", "fifo")
    make_hostile(root / "tests" / "sub" / ".ignore", "device")
    run = run_suite(cli, root, timeout=60)
    assert run.status == 0, run.stdout + run.stderr
    expect(run, {"test_one": PASSED, "test_two": PASSED})


def test_ctrl_c_in_an_inprocess_test_of_a_worker_run_starts_no_worker(cli_process, tmp_path):
    root = write_project(tmp_path / "p", {"test_main.py": """
        import os
        import time
        import vornale as vor

        @vor.mark.inprocess
        def test_in_main():
            with open(os.environ["EVENTS"], "a") as handle:
                handle.write("started\\n")
            time.sleep(120)

        def test_on_a_worker():
            pass

        def test_on_another_worker():
            pass
    """})
    events = root / "events.txt"
    proc = cli_process("run", "-n", "2", *report_args(root), cwd=root, env={"EVENTS": str(events)})
    wait_for(events, "started")
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    run = finish(root, proc)
    assert run.status == 2, run.stdout + run.stderr
    expect(run, {"test_in_main": ERROR})



# -- a damaged cache costs time, never results ----------------------------------------------------

PASS_AND_FAIL = {"tests/test_a.py": """
    def test_passes():
        assert 1 + 1 == 2

    def test_fails():
        assert 1 + 1 == 3
"""}


def _prescan_index_key(index: bytes) -> str:
    """The key text at the head of a pre-scan cache's index ([key, rows])."""
    at = 1  # past the array header
    b = index[at]
    if 0xA0 <= b <= 0xBF:
        length, at = b & 0x1F, at + 1
    elif b == 0xD9:
        length, at = index[at + 1], at + 2
    elif b == 0xDA:
        length, at = int.from_bytes(index[at + 1:at + 3], "big"), at + 3
    else:
        length, at = int.from_bytes(index[at + 1:at + 5], "big"), at + 5
    return index[at:at + length].decode()


DEEP = b"\x91" * 30_000 + b"\xc0"
PRESCAN_MAGIC = b"vornale-prescan4"


def damage_prescan_cache(root: Path, where: str) -> None:
    """Nests 30,000 arrays deep in the pre-scan cache: in its index, or in the verdict of a test file
    whose stamp is current (so that the verdict is read)."""
    cache = root / ".vornale_cache" / "prescan"
    data = cache.read_bytes()
    assert data.startswith(PRESCAN_MAGIC)
    head = len(PRESCAN_MAGIC)
    length = int.from_bytes(data[head:head + 8], "little")
    index = data[head + 8:head + 8 + length]
    if where == "index":
        index = DEEP
        verdicts = b""
    else:
        st = (root / "tests" / "test_a.py").stat()
        key = str(root / "tests" / "test_a.py")
        # The entry's checksum fits: its verdict is decoded, as a well-formed one would be.
        fixed = b"".join(n.to_bytes(8, "little") for n in (st.st_size, st.st_mtime_ns, st.st_ctime_ns)) + b"\0"
        total = zlib.crc32(DEEP, zlib.crc32(fixed, zlib.crc32(b"\0", zlib.crc32(key.encode()))))
        rows = [[key, st.st_size, st.st_mtime_ns, st.st_ctime_ns, None, 0, len(DEEP), total]]
        index = msgpack([_prescan_index_key(index), rows])
        verdicts = DEEP
    cache.write_bytes(PRESCAN_MAGIC + len(index).to_bytes(8, "little") + index + verdicts)


@pytest.mark.parametrize("where", ["index", "verdict"])
@pytest.mark.parametrize("args", [(), ("-n", "2")], ids=["in-process", "workers"])
def test_a_deeply_nested_prescan_cache_is_a_miss(cli, tmp_path, where, args):
    root = write_project(tmp_path / "p", PASS_AND_FAIL)
    assert cli("run", "--serial", cwd=root, timeout=60).returncode == 1
    damage_prescan_cache(root, where)
    query = cli("query", "tests", "--count", cwd=root, timeout=60)
    assert query.returncode == 0 and query.stdout.strip() == "2 tests", query.stdout + query.stderr
    damage_prescan_cache(root, where)
    run = run_suite(cli, root, *args, timeout=90)
    assert run.status == 1, run.stdout + run.stderr
    expect(run, {"test_passes": PASSED, "test_fails": FAILED})
    # The miss rebuilt the cache.
    assert (root / ".vornale_cache" / "prescan").read_bytes().startswith(PRESCAN_MAGIC)


@pytest.mark.parametrize("body", [
    pytest.param(lambda marshal: marshal.dumps(42), id="not-a-tuple"),
    pytest.param(lambda marshal: marshal.dumps(("not code", {}, {}, {})), id="not-a-code-object"),
    pytest.param(lambda marshal: marshal.dumps((None, None, None, None)), id="nothing-inside"),
    pytest.param(lambda marshal: marshal.dumps((compile("", "x", "exec"), {}, {})), id="a-field-short"),
    pytest.param(lambda marshal: b"\xff" * 64, id="marshal-refuses-it"),
    pytest.param(lambda marshal: marshal.dumps(((),) * 4)[:-1], id="cut-short"),
])
@pytest.mark.parametrize("args", [(), ("-n", "2")], ids=["in-process", "workers"])
def test_a_damaged_rewritten_code_cache_is_recompiled(cli, tmp_path, body, args):
    import marshal

    from vornale._bridge import _modload

    cli = functools.partial(cli, env={"PYTHONDONTWRITEBYTECODE": ""})  # the cache is written
    root = write_project(tmp_path / "p", PASS_AND_FAIL)
    assert cli("run", "--serial", cwd=root, timeout=60).returncode == 1
    cached = list((root / "tests" / "__pycache__").glob("test_a.*vornale*"))
    assert len(cached) == 1, cached
    header = len(_modload._CACHE_MAGIC) + 16
    data = cached[0].read_bytes()
    cached[0].write_bytes(data[:header] + body(marshal))
    run = run_suite(cli, root, *args, timeout=90)
    assert run.status == 1, run.stdout + run.stderr
    expect(run, {"test_passes": PASSED, "test_fails": FAILED})
    assert "could not load" not in run.stdout + run.stderr


@pytest.mark.parametrize("argument", [
    pytest.param("--json={root}/j\0.xml", id="report-path"),
    pytest.param("tests\0/sub", id="target"),
    pytest.param("-k\0x", id="option"),
])
def test_a_nul_in_an_argument_is_a_usage_error(tmp_path, argument):
    root = write_project(tmp_path / "p", {**PASS_AND_FAIL, "tests/sub/test_b.py": "def test_b():\n    pass\n"})
    code = ("import sys, _vornale\n"
            f"status = _vornale.run(['run', '--serial', {argument.format(root=root)!r}])\n"
            "print('status', status)\n")
    result = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, timeout=60)
    assert result.stdout.strip().splitlines()[-1] == "status 4", result.stdout + result.stderr
    assert "NUL" in result.stderr
    assert not (root / "j").exists() and not (root / ".vornale_cache").exists()


# -- leftovers of killed runs ---------------------------------------------------------------------

def test_a_run_removes_the_temporary_cache_files_of_runs_that_no_longer_exist(cli, tmp_path):
    root = write_project(tmp_path / "p", PASS_AND_FAIL)
    cache = root / ".vornale_cache"
    cache.mkdir()
    gone = subprocess.Popen(["true"])
    gone.wait()
    alive = os.getpid()
    (cache / "code").mkdir()  # compiled modules kept while bytecode writing is off
    names = {f"timings.json.tmp{gone.pid}": False, f"prescan.tmp{gone.pid}": False,
             f"timings.json.tmp{alive}": True, f"prescan.tmp{alive}": True,
             f"code/0a1b.cpython-314.vornale-4.pyc.tmp{gone.pid}": False,
             f"code/0a1b.cpython-314.vornale-4.pyc.tmp{alive}": True,
             # Not a temporary file of ours: left alone.
             "notes.tmpx": True, f"tmp{gone.pid}": True}
    for name in names:
        (cache / name).write_text("half a file")
    run = run_suite(cli, root, timeout=60)
    assert run.status == 1
    assert {name: (cache / name).exists() for name in names} == names
