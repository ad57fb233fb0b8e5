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
import select
import signal
import subprocess
import sys
import textwrap
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

import pytest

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
    folder = root / "ran"
    return {p.name for p in folder.iterdir()} if folder.exists() else set()


def events(root: Path) -> list[str]:
    path = root / "events.txt"
    return path.read_text().splitlines() if path.exists() else []


def wait_for(condition, what: str, seconds: float = 60) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"{what} never happened")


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


def start(root: Path, *args: str, env: dict[str, str] | None = None, cwd: Path | None = None) -> subprocess.Popen:
    return subprocess.Popen([str(VORNALE), "run", *args, *REPORTS], cwd=cwd or root, env=vornale_env(env),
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
        take_tty = ("import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
                    "os.execv(sys.argv[1], sys.argv[1:])")
        self.proc = subprocess.Popen([sys.executable, "-c", take_tty, str(VORNALE), "run", *args, *REPORTS],
                                     cwd=root, env=vornale_env(env), stdin=terminal, stdout=terminal,
                                     stderr=terminal, start_new_session=True)
        os.close(terminal)
        self.screen = b""

    def read(self, seconds: float = 0.0) -> None:
        end = time.monotonic() + seconds
        while self.controller >= 0:
            ready, _, _ = select.select([self.controller], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                return
            try:
                data = os.read(self.controller, 65536)
            except OSError:
                data = b""
            if not data:
                return
            self.screen += data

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
