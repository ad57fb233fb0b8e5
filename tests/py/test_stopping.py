"""Every way of stopping a run ends it cleanly, end to end: Ctrl-C during collection, SIGTERM and
SIGHUP, a killed runner, and the tricks a test can play to dodge its time-out or keep Ctrl-C from the
run. Each case checks the status, the terminal summary and both report files against the tests that
really started (each test of these projects notes its start in ran/); report paths stay the ones the
user gave, whatever directory a test moves to; a fixture teardown calling `sys.exit()` leaves the
other teardowns to run. Time bounds are generous and only there to turn a hang into a failure."""

from __future__ import annotations

import json
import os
import pty
import re
import signal
import subprocess
import sys
import textwrap
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

import pytest
from processes import alive

from pty_read import read_terminal

VORNALE = Path(sys.executable).parent / "vornale"


def vornale_env(env: dict[str, str] | None = None) -> dict[str, str]:
    """This environment without the harness's own settings, plus `env`."""
    full = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_", "NO_COLOR", "CLICOLOR"))}
    full.update(env or {})
    return full

INTERRUPTED = "interrupted (KeyboardInterrupt)"

# Every test module starts with this: `ran(name)` leaves a file named after the test in ran/, and
# `note(text)` appends a line to events.txt, so that the reports can be compared with what happened.
PRELUDE = textwrap.dedent("""\
    import os, signal, sys, time
    from pathlib import Path

    ROOT = Path(__file__).resolve().parent
    while not (ROOT / "pyproject.toml").exists():
        ROOT = ROOT.parent

    def ran(name):
        (ROOT / "ran").mkdir(exist_ok=True)
        (ROOT / "ran" / name).write_text(str(os.getpid()))

    def note(text):
        with open(ROOT / "events.txt", "a") as handle:
            handle.write(text + "\\n")
    """)


def write_project(root: Path, files: dict[str, str], config: str = "") -> Path:
    root.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n" + textwrap.dedent(config))
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        body = textwrap.dedent(text)
        path.write_text(body if name.endswith("pyproject.toml") else PRELUDE + body)
    return root


def started(root: Path) -> set[str]:
    # A test's note is made and then written: one still empty is read again on the next look.
    folder = root / "ran"
    return {p.name for p in folder.iterdir() if p.stat().st_size > 0} if folder.exists() else set()


def events(root: Path) -> list[str]:
    path = root / "events.txt"
    return path.read_text().splitlines() if path.exists() else []


def wait_for(condition, what: str, seconds: float = 60, run: subprocess.Popen | None = None) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    # The run's own words say why: it is stopped as a terminal would stop it, so that it still says
    # what ran, and what it printed goes with the failure.
    said = ""
    if run is not None and run.stdout is not None:
        os.kill(run.pid, signal.SIGTERM)
        try:
            said, _ = run.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            said, _ = run.communicate()
    raise AssertionError(f"{what} never happened" + (f"; the run printed:\n{said}" if said else ""))


@dataclass
class Outcome:
    status: int
    output: str
    json: dict[str, str]       # test name -> CTRF status
    junit: dict[str, str]      # test name -> passed, failure, error, skipped
    messages: dict[str, str]   # test name -> CTRF message

    def summary(self) -> str:
        lines = [line.strip() for line in self.output.splitlines() if re.fullmatch(r"\s+(\d+ \w+( · )?)+", line)]
        return lines[-1] if lines else ""

    def failures_shown(self) -> set[str]:
        return set(re.findall(r"^(?:FAILED|ERROR)\s+\S+::(\w+)", self.output, re.MULTILINE))


REPORTS = ("--json", "report.json", "--junit-xml", "report.xml")


def read_outcome(root: Path, status: int, output: str, where: Path | None = None) -> Outcome:
    where = where or root
    data = json.loads((where / "report.json").read_text())
    tests = data["results"]["tests"]
    names = [t["name"].rsplit("::", 1)[1] for t in tests]
    assert len(set(names)) == len(names), "a test reported twice in the JSON report"
    assert data["results"]["summary"]["tests"] == len(tests)
    junit: dict[str, str] = {}
    for case in ET.parse(where / "report.xml").getroot().iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        assert case.get("name") not in junit, "a test reported twice in the JUnit report"
        junit[case.get("name")] = kinds[0] if kinds else "passed"
    return Outcome(status, output, dict(zip(names, (t["status"] for t in tests))), junit,
                   {n: t.get("message", "") for n, t in zip(names, tests)})


def check(outcome: Outcome, expected: dict[str, str]) -> None:
    """Both reports and the terminal hold exactly `expected` (test name -> passed, failure, error)."""
    assert outcome.junit == expected, outcome.output
    assert outcome.json == {n: "passed" if kind == "passed" else "failed" for n, kind in expected.items()}
    assert outcome.failures_shown() == {n for n, kind in expected.items() if kind != "passed"}, outcome.output
    assert "Worker subprocess exited unexpectedly" not in outcome.output


def check_stopped(root: Path, outcome: Outcome, interrupted: set[str]) -> None:
    """A run stopped by a signal: status 2, only tests that started reported, the `interrupted` ones
    as interrupted and every other one that started as passed."""
    assert outcome.status == 2, outcome.output
    ran = started(root)
    assert interrupted <= ran
    check(outcome, {name: "error" if name in interrupted else "passed" for name in ran})
    for name in interrupted:
        assert outcome.messages[name].endswith(INTERRUPTED), outcome.messages[name]
    assert "stopped early" in outcome.output


# The run is started through this, so that it finds the stop signals the tests send at their defaults
# rather than as the harness has them: a harness started under `nohup` has SIGHUP ignored, and a run
# keeps a signal it was started with ignored.
WITH_STOP_SIGNALS = ("import os, signal, sys\n"
                     "for signum in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):\n"
                     "    signal.signal(signum, signal.SIG_DFL)\n")
STARTER = [sys.executable, "-S", "-c", WITH_STOP_SIGNALS + "os.execv(sys.argv[1], sys.argv[1:])"]


def start(root: Path, *args: str, env: dict[str, str] | None = None, cwd: Path | None = None) -> subprocess.Popen:
    return subprocess.Popen([*STARTER, str(VORNALE), "run", *args, *REPORTS], cwd=cwd or root, env=vornale_env(env),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)


def finish(root: Path, proc: subprocess.Popen, timeout: float = 60) -> Outcome:
    try:
        output, _ = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return read_outcome(root, proc.returncode, output)


def mode_args(mode: str) -> tuple[str, ...]:
    return ("--serial",) if mode == "serial" else ("-n", "2")


class Terminal:
    """vornale on a real pseudo-terminal of its own, as its controlling terminal: a Ctrl-C typed
    there reaches the runner and its workers, and closing it hangs them all up."""

    def __init__(self, root: Path, *args: str, env: dict[str, str] | None = None) -> None:
        self.controller, terminal = pty.openpty()
        take_tty = (WITH_STOP_SIGNALS + "import fcntl, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
                    "os.execv(sys.argv[1], sys.argv[1:])")
        self.proc = subprocess.Popen([sys.executable, "-S", "-c", take_tty, str(VORNALE), "run", *args, *REPORTS],
                                     cwd=root, env=vornale_env(env), stdin=terminal, stdout=terminal,
                                     stderr=terminal, start_new_session=True)
        os.close(terminal)
        self.screen = bytearray()

    def read(self, seconds: float = 0.0) -> None:
        if self.controller >= 0:
            read_terminal(self.controller, self.screen, seconds)

    def press_ctrl_c(self) -> None:
        os.write(self.controller, b"\x03")

    def hang_up(self) -> None:
        os.close(self.controller)
        self.controller = -1

    def finish(self, root: Path, timeout: float = 60) -> Outcome:
        end = time.monotonic() + timeout
        try:
            while self.proc.poll() is None and time.monotonic() < end:
                self.read(0.05)
            self.proc.wait(timeout=max(1.0, end - time.monotonic()))
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.read(0.2)
        if self.controller >= 0:
            os.close(self.controller)
        return read_outcome(root, self.proc.returncode, self.screen.decode("utf-8", "replace"))


# -- report paths are fixed where the run starts --------------------------------------------------

MOVING_SUITE = {"tests/test_moves.py": """
    import vornale as vor

    @vor.mark.inprocess
    def test_moves_away():
        ran("test_moves_away")
        elsewhere = ROOT / "elsewhere"
        elsewhere.mkdir(exist_ok=True)
        (elsewhere / "out").mkdir(exist_ok=True)
        os.chdir(elsewhere)

    def test_after_the_move():
        ran("test_after_the_move")
"""}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("start_in", [".", "tests"])
def test_report_and_cache_paths_stay_where_the_run_started(tmp_path, mode, start_in):
    """A test changing the directory moves no file the run writes afterwards: the report paths the
    user gave relative to where the run started, and the caches under the root directory."""
    root = write_project(tmp_path / "p", MOVING_SUITE)
    where = root / start_in
    (where / "out").mkdir(exist_ok=True)
    result = subprocess.run([str(VORNALE), "run", *mode_args(mode), "--json", "out/r.json", "--junit-xml", "r.xml"],
                            cwd=where, env=vornale_env(), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (where / "out" / "r.json").is_file() and (where / "r.xml").is_file()
    assert not (root / "elsewhere" / "r.xml").exists() and not (root / "elsewhere" / "out" / "r.json").exists()
    tests = json.loads((where / "out" / "r.json").read_text())["results"]["tests"]
    assert sorted(t["name"].rsplit("::", 1)[1] for t in tests) == ["test_after_the_move", "test_moves_away"]
    assert len(list(ET.parse(where / "r.xml").getroot().iter("testcase"))) == 2
    assert (root / ".vornale_cache" / "timings.json").is_file()
    assert not (root / "elsewhere" / ".vornale_cache").exists()


# -- a teardown's sys.exit() leaves the other teardowns to run ------------------------------------

EXITING_TEARDOWN = {"tests/test_exit.py": """
    import vornale as vor

    @vor.fixture
    def first() -> int:
        yield 1
        note("first torn down")

    @vor.fixture
    def exits() -> int:
        yield 2
        note("exits tearing down")
        EXIT

    @vor.fixture
    def last() -> int:
        yield 3
        note("last torn down")

    @vor.fixture(lifetime="module")
    def module_first() -> int:
        yield 4
        note("module_first torn down")

    @vor.fixture(lifetime="module")
    def module_exits() -> int:
        yield 5
        EXIT

    def test_uses_three(first: vor.Fixture[int], exits: vor.Fixture[int], last: vor.Fixture[int],
                        module_first: vor.Fixture[int], module_exits: vor.Fixture[int]):
        ran("test_uses_three")

    def test_next():
        ran("test_next")
        note("test_next ran")
"""}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("how,shown", [
    ("sys.exit()", "SystemExit"),
    ("sys.exit(3)", "SystemExit: 3"),
    ("raise SystemExit('bye')", "SystemExit: bye"),
    ("raise RuntimeError('bye')", "RuntimeError: bye"),
])
def test_a_teardown_that_exits_leaves_the_other_teardowns_to_run(tmp_path, mode, how, shown):
    files = {name: text.replace("EXIT", how) for name, text in EXITING_TEARDOWN.items()}
    root = write_project(tmp_path / "p", files)
    result = subprocess.run([str(VORNALE), "run", *mode_args(mode), "--warnings", *REPORTS], cwd=root, env=vornale_env(),
                            capture_output=True, text=True, timeout=120)
    outcome = read_outcome(root, result.returncode, result.stdout + result.stderr)
    assert outcome.status == 1, outcome.output
    check(outcome, {"test_uses_three": "error", "test_next": "passed"})
    assert f"fixture 'exits' failed during teardown: {shown}" in outcome.messages["test_uses_three"]
    # Last built, first torn down: every test-lifetime teardown ran, then the next test, then the
    # module's teardowns, the one after the exiting one included.
    assert events(root) == ["last torn down", "exits tearing down", "first torn down", "test_next ran",
                            "module_first torn down"]
    assert f"fixture 'module_exits' failed during teardown: {shown}" in outcome.output


# -- time-outs cannot be dodged --------------------------------------------------------------------

DODGES = {
    "takes-the-alarm": "signal.signal(signal.SIGALRM, lambda *_: None)\n    time.sleep(2.5)",
    "cancels-the-timer": "signal.setitimer(signal.ITIMER_REAL, 0)\n    time.sleep(2.5)",
    "ignores-the-alarm": "signal.signal(signal.SIGALRM, signal.SIG_IGN)\n    time.sleep(2.5)",
    "swallows-the-time-out": "try:\n        time.sleep(60)\n    except BaseException:\n        time.sleep(1.5)",
}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("dodge", sorted(DODGES))
def test_a_test_that_dodges_the_alarm_still_times_out(tmp_path, mode, dodge):
    """Whatever the test does to the alarm, the clock decides when it returns; the alarm is the
    run's again for the next test, which a plain time-out still ends."""
    root = write_project(tmp_path / "p", {"tests/test_dodge.py": f"""
        def test_dodges():
            ran("test_dodges")
            {DODGES[dodge].replace(chr(10) + "    ", chr(10) + " " * 12)}

        def test_hangs_next():
            ran("test_hangs_next")
            time.sleep(60)

        def test_quick():
            ran("test_quick")
    """})
    began = time.monotonic()
    result = subprocess.run([str(VORNALE), "run", *mode_args(mode), "--timeout", "1", *REPORTS], cwd=root,
                            env=vornale_env(), capture_output=True, text=True, timeout=120)
    assert time.monotonic() - began < 40
    outcome = read_outcome(root, result.returncode, result.stdout + result.stderr)
    assert outcome.status == 1, outcome.output
    check(outcome, {"test_dodges": "error", "test_hangs_next": "error", "test_quick": "passed"})
    assert outcome.messages["test_dodges"] == "Test exceeded 1s timeout", outcome.messages
    assert outcome.messages["test_hangs_next"] == "Test exceeded 1s timeout", outcome.messages
    assert outcome.summary() == "2 timeouts · 1 passed", outcome.output


# Garbage whose finalizer takes nearly all of the loop's time, so the alarm lands in the finalizer,
# where an exception cannot propagate.
FINALIZERS = {
    "del": """
        class Garbage:
            def __del__(self):
                busy()
        make = Garbage""",
    "weakref-callback": """
        import weakref
        class Target:
            pass
        keep = set()
        def make():
            target = Target()
            keep.add(weakref.ref(target, lambda r: (keep.discard(r), busy())))""",
    "generator-finally": """
        def gen():
            try:
                yield
            finally:
                busy()
        def make():
            next(gen())""",
}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("finalizer", sorted(FINALIZERS))
def test_a_time_out_that_lands_in_a_finalizer_still_ends_the_test(tmp_path, mode, finalizer):
    """The alarm's exception is raised again right after the finalizer returns, instead of being
    printed as ignored while the test runs on (serially for ever; on a worker until its watchdog)."""
    body = textwrap.indent(textwrap.dedent(FINALIZERS[finalizer]), " " * 8)
    root = write_project(tmp_path / "p", {"tests/test_garbage.py": f"""
        def busy():
            end = time.monotonic() + 0.005
            while time.monotonic() < end:
                pass
{body}

        def test_makes_garbage():
            ran("test_makes_garbage")
            while True:
                make()

        def test_quick():
            ran("test_quick")
    """})
    began = time.monotonic()
    result = subprocess.run([str(VORNALE), "run", *mode_args(mode), "--timeout", "1", *REPORTS], cwd=root,
                            env=vornale_env(), capture_output=True, text=True, timeout=120)
    assert time.monotonic() - began < 25  # a worker's watchdog would end it only after 31 s
    outcome = read_outcome(root, result.returncode, result.stdout + result.stderr)
    check(outcome, {"test_makes_garbage": "error", "test_quick": "passed"})
    assert outcome.messages["test_makes_garbage"] == "Test exceeded 1s timeout", outcome.messages
    assert "Exception ignored" not in outcome.output and "TestTimeout" not in outcome.output, outcome.output
    assert outcome.summary() == "1 timeout · 1 passed", outcome.output


# -- an in-process test cannot take Ctrl-C (or SIGTERM) away from the run --------------------------

# A test blocking a signal on its thread, the one that runs tests: the signal would wait unseen.
BLOCKERS = {
    "blocked": "signal.pthread_sigmask(signal.SIG_BLOCK, {SIGNUM})",
    "blocked-below-python": ("import ctypes; libc = ctypes.CDLL(None); mask = ctypes.create_string_buffer(128); "
                             "libc.sigemptyset(mask); libc.sigaddset(mask, SIGNUM); "
                             "libc.sigprocmask(signal.SIG_BLOCK, mask, None)"),
}

TAKERS = {
    "ignored": "signal.signal(SIGNUM, signal.SIG_IGN)",
    "replaced": "signal.signal(SIGNUM, lambda *_: note('swallowed'))",
    "ignored-below-python": "import ctypes; ctypes.CDLL(None).signal(SIGNUM, 1)",
    **BLOCKERS,
}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
@pytest.mark.parametrize("taker", sorted(TAKERS))
def test_a_test_that_takes_the_stop_signal_leaves_it_to_the_run(tmp_path, taker, sig):
    """The runner puts its handler back after each test, and unblocks its signal: the signal still
    stops the run, the test running then is interrupted, and nothing after it starts."""
    take = TAKERS[taker].replace("SIGNUM", f"signal.{sig.name}")
    root = write_project(tmp_path / "p", {"tests/test_take.py": f"""
        def test_takes_it():
            ran("test_takes_it")
            {take}

        def test_running():
            ran("test_running")
            note("test_running started")
            time.sleep(120)

        def test_after():
            ran("test_after")
    """})
    proc = start(root, "--serial")
    wait_for(lambda: "test_running started" in events(root), "the second test's start", run=proc)
    time.sleep(0.2)
    os.kill(proc.pid, sig)
    outcome = finish(root, proc)
    check_stopped(root, outcome, {"test_running"})
    assert started(root) == {"test_takes_it", "test_running"}
    assert "swallowed" not in events(root)


# -- SIGTERM and SIGHUP end the run like Ctrl-C -----------------------------------------------------

SIGNALLED_SUITE = {
    "tests/test_a.py": """
        import vornale as vor

        @vor.fixture(lifetime="module")
        def per_module() -> int:
            yield 1
            note("per_module torn down")

        def test_first(per_module: vor.Fixture[int]):
            ran("test_first")

        def test_running(per_module: vor.Fixture[int]):
            ran("test_running")
            note("test_running started")
            time.sleep(120)

        def test_after_in_module():
            ran("test_after_in_module")
    """,
    "tests/test_b.py": """
        def test_b_one():
            ran("test_b_one")

        def test_b_two():
            ran("test_b_two")
    """,
}


def check_signalled(root: Path, outcome: Outcome) -> None:
    check_stopped(root, outcome, {"test_running"})
    assert "test_after_in_module" not in started(root)
    # The running test's fixtures were torn down, and the timing cache holds what ran.
    assert "per_module torn down" in events(root)
    cache = json.loads((root / ".vornale_cache" / "timings.json").read_text())
    assert {name.split("::")[1]: entry["last_outcome"] for name, entry in cache["timings"].items()} == \
        {name: "error" if name == "test_running" else "passed" for name in started(root)}


@pytest.fixture(params=["default", "ignored"])
def harness_hangup(request):
    """SIGHUP in the harness as a shell leaves it, or ignored as under `nohup`: the runs the tests
    start must stop on it either way."""
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN if request.param == "ignored" else signal.SIG_DFL)
    yield request.param
    signal.signal(signal.SIGHUP, previous)


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["sigterm", "sighup"])
def test_sigterm_and_sighup_to_the_runner_end_the_run_like_ctrl_c(tmp_path, mode, sig, harness_hangup):
    root = write_project(tmp_path / "p", SIGNALLED_SUITE)
    proc = start(root, *mode_args(mode))
    # On workers the other module runs beside the long test; it is over before the signal.
    wait_for(lambda: "test_running started" in events(root) and (mode == "serial" or "test_b_two" in started(root)),
             "the long test's start", run=proc)
    time.sleep(0.5)
    began = time.monotonic()
    os.kill(proc.pid, sig)
    outcome = finish(root, proc)
    assert time.monotonic() - began < 30
    check_signalled(root, outcome)
    assert f"{sig.name} received" in outcome.output


@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_terminal_that_hangs_up_ends_the_run_with_its_reports(tmp_path, mode, harness_hangup):
    """Closing the terminal hangs up the runner and its workers at once; the reports and the cache
    are still written, and no process of the run is left."""
    root = write_project(tmp_path / "p", SIGNALLED_SUITE)
    terminal = Terminal(root, *mode_args(mode), "--color", "never")
    wait_for(lambda: (terminal.read(0.02), "test_running started" in events(root)
                      and (mode == "serial" or "test_b_two" in started(root)))[1], "the long test's start")
    time.sleep(0.5)
    terminal.hang_up()
    outcome = terminal.finish(root)
    assert outcome.status == 2
    ran = started(root)
    expected = {name: "error" if name == "test_running" else "passed" for name in ran}
    assert outcome.junit == expected
    assert outcome.json == {n: "passed" if kind == "passed" else "failed" for n, kind in expected.items()}
    assert outcome.messages["test_running"].endswith(INTERRUPTED)
    assert "per_module torn down" in events(root)
    assert (root / ".vornale_cache" / "timings.json").is_file()


@pytest.mark.parametrize("hang", ["time.sleep(600)", "while True:\n                pass"], ids=["sleeping", "busy"])
def test_the_workers_of_a_killed_runner_end_at_once(tmp_path, hang):
    root = write_project(tmp_path / "p", {"tests/test_hang.py": f"""
        def test_hangs():
            ran("test_hangs")
            {hang}
    """, "tests/test_other.py": """
        def test_other():
            ran("test_other")
            time.sleep(600)
    """})
    proc = start(root, "-n", "2")
    wait_for(lambda: len(started(root)) == 2, "both tests' start", run=proc)
    workers = {int((root / "ran" / name).read_text()) for name in started(root)}
    assert proc.pid not in workers and len(workers) == 2
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    wait_for(lambda: not any(alive(pid) for pid in workers), "the workers' end", seconds=15)


# -- Ctrl-C during collection stops the run ----------------------------------------------------------

def slow_import(name: str) -> str:
    return textwrap.dedent(f"""
        note("importing {name}")
        try:
            time.sleep(60)
        except KeyboardInterrupt:
            note("{name} interrupted")
            if os.environ.get("HOLD_ON"):
                time.sleep(60)
            raise
    """)


COLLECTED_SUITE = {
    "tests/test_a.py": "\ndef test_a():\n    ran('test_a')\n",
    "tests/test_b.py": "note('importing test_b')\n\ndef test_b():\n    ran('test_b')\n",
}


def no_collection_error(outcome: Outcome) -> None:
    assert outcome.status == 2, outcome.output
    assert outcome.json == {} and outcome.junit == {}
    for text in ("collection error", "KeyboardInterrupt", "Failed to load", "Traceback"):
        assert text not in outcome.output, outcome.output


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("where", ["conftest", "test module"])
def test_ctrl_c_while_modules_import_stops_the_run(tmp_path, mode, where):
    files = dict(COLLECTED_SUITE)
    if where == "conftest":
        files["tests/conftest.py"] = slow_import("conftest")
    else:
        files["tests/test_a.py"] = slow_import("test_a") + files["tests/test_a.py"]
    root = write_project(tmp_path / "p", files)
    name = "conftest" if where == "conftest" else "test_a"
    proc = start(root, *(("--serial",) if mode == "serial" else ("-n", "4")))
    wait_for(lambda: f"importing {name}" in events(root), "the slow import", run=proc)
    began = time.monotonic()
    os.kill(proc.pid, signal.SIGINT)
    outcome = finish(root, proc)
    assert time.monotonic() - began < 30
    no_collection_error(outcome)
    # The import was interrupted, and no other module was imported after it.
    assert f"{name} interrupted" in events(root)
    assert "importing test_b" not in events(root)
    assert started(root) == set()
    assert "no tests ran" in outcome.output or "stopped early" in outcome.output, outcome.output


def test_a_second_ctrl_c_during_collection_ends_the_process_at_once(tmp_path):
    root = write_project(tmp_path / "p", {**COLLECTED_SUITE,
                                                 "tests/test_a.py": slow_import("test_a") + COLLECTED_SUITE["tests/test_a.py"]})
    proc = start(root, "--serial", env={"HOLD_ON": "1"})
    wait_for(lambda: "importing test_a" in events(root), "the slow import", run=proc)
    os.kill(proc.pid, signal.SIGINT)
    wait_for(lambda: "test_a interrupted" in events(root), "the interrupted import")
    began = time.monotonic()
    os.kill(proc.pid, signal.SIGINT)
    output, _ = proc.communicate(timeout=30)
    assert time.monotonic() - began < 10
    assert proc.returncode == -signal.SIGINT, output
    assert "interrupted again — stopping at once" in output


def children(pid: int) -> list[int]:
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            found += [int(c) for c in Path(f"/proc/{pid}/task/{task}/children").read_text().split()]
    except OSError:
        pass
    return found


EARLY_SUITE = {f"tests/test_m{m}.py": "".join(
    f"\ndef test_m{m}_{i}():\n    ran('test_m{m}_{i}')\n    time.sleep(0.2)\n" for i in range(3)) for m in range(8)}


@pytest.mark.parametrize("delay", [0.02, 0.05, 0.09, 0.3, 0.8])
def test_an_early_ctrl_c_at_the_terminal_reports_only_tests_that_started(tmp_path, delay):
    """Ctrl-C typed while the run and its four workers are still starting, or right after: every
    test reported ran, the interrupted ones among them; none that never started is reported."""
    root = write_project(tmp_path / "p", EARLY_SUITE)
    terminal = Terminal(root, "-n", "4", "--color", "never")
    # The clock starts when the runner starts its first worker, while it still collects.
    wait_for(lambda: (terminal.read(0.002), children(terminal.proc.pid))[1], "the first worker")
    time.sleep(delay)
    terminal.press_ctrl_c()
    outcome = terminal.finish(root)
    ran = started(root)
    assert outcome.status == 2, outcome.output
    assert set(outcome.json) == set(outcome.junit)
    interrupted = {n for n, kind in outcome.junit.items() if kind == "error"}
    # Every test that started is reported, and every one reported as passed started. A test is
    # reported as interrupted once its function was called: a press landing between that call and
    # the first statement (which leaves the mark) is the one case the mark cannot see, and it is
    # rare; tests whose module was still importing or whose fixtures were still set up (the
    # systematic case) are not reported at all.
    assert ran <= set(outcome.junit), (ran, outcome.junit, outcome.output)
    assert {n for n, kind in outcome.junit.items() if kind == "passed"} <= ran
    assert len(interrupted - ran) <= 1, (ran, outcome.junit, outcome.output)
    assert all(outcome.messages[n].endswith(INTERRUPTED) for n in interrupted), outcome.messages
    assert {n for n, kind in outcome.junit.items() if kind not in ("error", "passed")} == set()
    for text in ("collection error", "Worker subprocess exited unexpectedly", "Traceback"):
        assert text not in outcome.output, outcome.output


# The interrupt comes while the interpreter runs a finalizer, where an exception cannot be raised
# (the import system's weakref callbacks are such places too, and a Ctrl-C lands there now and then).
INTERRUPTING = """
import _thread

class Interrupting:
    def __del__(self):
        _thread.interrupt_main()
        for _ in range(10_000):
            pass

def keep_going():
    end = time.monotonic() + 60
    while time.monotonic() < end:
        time.sleep(0.05)
    note("went on to the end")
"""

LANDS_IN_A_FINALIZER = {
    "test": {"tests/test_a.py": INTERRUPTING + textwrap.dedent("""
        def test_interrupted():
            ran("test_interrupted")
            Interrupting()
            keep_going()
        """)},
    "import": {"tests/test_a.py": INTERRUPTING + textwrap.dedent("""
        Interrupting()
        keep_going()

        def test_never():
            ran("test_never")
        """)},
}


@pytest.mark.parametrize("where, mode", [("test", "serial"), ("test", "workers"), ("import", "serial")])
def test_an_interrupt_that_lands_in_a_finalizer_still_interrupts(tmp_path, where, mode):
    """Python cannot raise the interrupt inside the finalizer: instead of a traceback and a test or
    import that runs on, the interrupt is raised at the next point that can take it."""
    root = write_project(tmp_path / "p", LANDS_IN_A_FINALIZER[where])
    began = time.monotonic()
    outcome = finish(root, start(root, *mode_args(mode)))
    assert time.monotonic() - began < 30, outcome.output
    assert "went on to the end" not in events(root)
    for text in ("Traceback", "Exception ignored"):
        assert text not in outcome.output, outcome.output
    if where == "test":
        check_stopped(root, outcome, {"test_interrupted"})
    else:
        no_collection_error(outcome)
        assert started(root) == set()


@pytest.mark.parametrize("args", [("run",), ("run", "-n", "2", "--json", "r.json"), ("query", "tests")])
def test_a_run_from_a_directory_that_is_gone_is_refused_clearly(tmp_path, args):
    """Every relative path is taken from the current directory: when that is gone, the command says
    so (status 4) instead of crashing."""
    command = " ".join([str(VORNALE), *args])
    result = subprocess.run(["sh", "-c", f"mkdir gone && cd gone && rmdir ../gone && exec {command}"], cwd=tmp_path,
                            env=vornale_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 4, result.stdout + result.stderr
    assert "error: cannot read the current directory" in result.stderr
    assert "terminate called" not in result.stderr


@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_ctrl_c_during_a_fixtures_set_up_leaves_its_test_unreported(tmp_path, mode):
    """The test's body never started: it did not run, so no report shows it as interrupted; the test
    before it keeps its outcome and the run stops (status 2)."""
    root = write_project(tmp_path / "p", {"tests/test_setup.py": """
        import vornale as vor

        @vor.fixture
        def slow_to_build() -> int:
            note("setting up")
            time.sleep(120)
            yield 1

        def test_before():
            ran("test_before")

        def test_uses_it(slow_to_build: vor.Fixture[int]):
            ran("test_uses_it")

        def test_after():
            ran("test_after")
    """})
    proc = start(root, *mode_args(mode))
    wait_for(lambda: "setting up" in events(root), "the fixture's set-up", run=proc)
    time.sleep(0.2)
    # At a terminal the press reaches the runner and its workers alike.
    os.killpg(proc.pid, signal.SIGINT)
    outcome = finish(root, proc)
    assert outcome.status == 2, outcome.output
    assert started(root) == {"test_before"}
    check(outcome, {"test_before": "passed"})
    assert "stopped early" in outcome.output
