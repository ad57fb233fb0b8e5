"""The inspector end to end: a real pseudo-terminal (tmux) drives `vornale inspect` on a sample project."""

from __future__ import annotations

import fcntl
import os
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import uuid
from pathlib import Path

import pytest
from tmux_pane import TmuxPane


VORNALE = Path(sys.executable).parent / "vornale"

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

SETUP = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h"
# A plugin that cannot be imported makes the whole Python tier fail.
PLUGIN_THAT_IS_MISSING = "plugins = [\"no_such_plugin_here\"]\n"

RESTORE = "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"


class Tmux(TmuxPane):
    """The inspector in a pane; its exit status is kept in a file beside the project."""

    def __init__(self, cwd: Path, command: str, env: dict[str, str] | None = None, width: int = 100, height: int = 30):
        self.rc_file = cwd / ".inspect_rc"
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in (env or {}).items())
        script = f"cd {shlex.quote(str(cwd))} && {exports} {command}; echo $? > {shlex.quote(str(self.rc_file))}; sleep 30"
        super().__init__("inspect", cwd, ["sh", "-c", script], width, height)

    def wait_loaded(self, timeout: float = 20) -> str:
        """Waits until the status bar no longer says the Python data is on its way."""
        deadline = time.monotonic() + timeout
        shown = self.screen()
        while "loading..." in shown and time.monotonic() < deadline:
            time.sleep(0.05)
            shown = self.screen()
        assert "loading..." not in shown, f"the Python data never arrived; screen was:\n{shown}"
        return shown

    def wait_rc(self, timeout: float = 20) -> int:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.rc_file.exists() and self.rc_file.read_text().strip():
                return int(self.rc_file.read_text())
            time.sleep(0.05)
        raise AssertionError(f"the inspector did not exit; screen was:\n{self.screen()}")


@pytest.fixture
def tmux_session():
    sessions: list[Tmux] = []

    def start(cwd: Path, args: str = "", env: dict[str, str] | None = None, **kw) -> Tmux:
        session = Tmux(cwd, f"{shlex.quote(str(VORNALE))} inspect {args}", env=env, **kw)
        sessions.append(session)
        return session

    yield start
    for s in sessions:
        s.close()


def write_recording_editor(editor, argv_file):
    """An editor script that records its arguments, one a line. It writes them beside the file and
    renames, so a test that waits for the file to exist never reads it half written."""
    partial = shlex.quote(f"{argv_file}.partial")
    editor.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {partial} && mv {partial} {shlex.quote(str(argv_file))}\n")
    editor.chmod(0o755)


def test_browse_search_detail_source_and_quit(project, tmux_session):
    root = project("inspect_basic")
    t = tmux_session(root)
    # The Python tier arrives: fixture gravity, conftests and the signals.
    screen = t.wait_for("Fixture Gravity")
    t.wait_for("db_session (3 consumers)")
    screen = t.wait_for("Signals")
    assert "○ overview" in screen.splitlines()[0]
    assert "M  slow (1 test)" in screen
    assert "1 fixture defined but never consumed" in screen
    assert "Preview" in screen

    # Into the first fixture; its detail lists the consumers.
    t.keys("Enter")
    screen = t.wait_for("overview › F db_session")  # the breadcrumb: the preview also says "Consumers"
    assert "F db_session" in screen.splitlines()[0]
    assert "scope: test" in screen
    assert "tests/test_db.py::test_insert" in screen

    # Into the first consumer: the test's detail, then its source.
    t.keys("Enter")
    t.wait_for("Fixture Dependencies")
    t.keys("s")
    screen = t.wait_for("│ def test_insert(db_session: vor.Fixture[dict]):")
    assert " tests/test_db.py " in screen
    assert "› source" in screen.splitlines()[0]
    t.keys("Escape")
    t.wait_for("Fixture Dependencies")

    # Back to the overview, then a global search for the class test.
    t.keys("h", "h")
    t.wait_for("Fixture Gravity")
    t.keys("/", "page", "Tab")
    screen = t.wait_for("1/")
    assert "matches" in screen
    t.keys("Enter")
    t.wait_for("T tests/test_db.py::TestPages::test_page")

    # Help popup, then quit; the shell gets its screen back.
    t.keys("?")
    t.wait_for("Keybindings")
    t.keys("?", "q")
    assert t.wait_rc() == 0
    screen = t.screen()
    assert "Keybindings" not in screen and "Fixture Gravity" not in screen


def test_editor_hand_off(project, tmux_session, tmp_path):
    root = project("inspect_basic")
    argv_file = tmp_path / "editor_argv"
    editor = tmp_path / "editor.sh"
    write_recording_editor(editor, argv_file)
    t = tmux_session(root, "test_query", env={"VISUAL": str(editor)})
    # NAME opens the test's detail directly, and it stays there when the Python data arrives.
    t.wait_for("T tests/test_db.py::test_query")
    t.wait_for("F db_session")
    t.keys("e")
    deadline = time.monotonic() + 20
    while not argv_file.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert argv_file.read_text().splitlines() == ["+1", str(root / "tests" / "test_db.py")]
    # Full screen again after the editor.
    t.wait_for("T tests/test_db.py::test_query")
    t.keys("C-c")
    assert t.wait_rc() == 0


@pytest.mark.parametrize("how", ["quit key", "SIGTERM"])
def test_setup_and_restore_bytes(project, how):
    """The exact terminal sequences, recorded through a pseudo-terminal of our own; the terminal is given
    back both on quitting and when the process is terminated."""
    root = project("inspect_basic")
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    proc = subprocess.Popen([str(VORNALE), "inspect"], cwd=root, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 20
    sent = False
    try:
        while time.monotonic() < deadline and proc.poll() is None:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    out += os.read(master, 65536)
                except OSError:
                    break
            if not sent and b"overview" in out:
                if how == "quit key":
                    os.write(master, b"q")
                else:
                    proc.send_signal(signal.SIGTERM)
                sent = True
        status = proc.wait(timeout=10)
        while True:  # what the process wrote last
            ready, _, _ = select.select([master], [], [], 0.1)
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    text = out.decode("utf-8", "replace")
    assert sent
    assert text.startswith(SETUP)
    assert text.endswith(RESTORE + "\x1b[?25h")
    assert status == (0 if how == "quit key" else -signal.SIGTERM)


def test_refuses_redirected_output(project, cli):
    root = project("inspect_basic")
    result = cli("inspect", cwd=root)
    assert result.returncode == 1
    assert result.stderr == (
        "error: vornale inspect needs an interactive terminal, but stdout is redirected. Run it directly in a "
        "terminal, or use `vornale query` for output you can pipe.\n"
    )


def test_invalid_expression_ends_before_the_screen(project, cli):
    """The expression's own error comes first, before the terminal is looked at: with standard output
    redirected as well, the user learns what is wrong with what they typed."""
    root = project("inspect_basic")
    query = cli("query", "tests", "-E", "name(", cwd=root)
    assert query.returncode == 4 and query.stderr.startswith("error: "), query.stderr
    result = cli("inspect", "-E", "name(", cwd=root)
    assert result.returncode == 1
    assert result.stderr == query.stderr
    assert "interactive terminal" not in result.stderr
    assert "\x1b[?1049h" not in result.stdout


def test_refresh_picks_up_new_tests(project, tmux_session):
    root = project("inspect_basic")
    t = tmux_session(root)
    t.wait_for("db_session (3 consumers)")
    (root / "tests" / "test_new.py").write_text(
        "import vornale as vor\n\n\n@vor.mark.fresh\ndef test_fresh(db_session: vor.Fixture[dict]):\n    pass\n"
    )
    t.keys("r")
    screen = t.wait_for("M  fresh (1 test)")
    assert "Refreshed" in screen.splitlines()[-1]
    t.wait_for("db_session (4 consumers)")
    t.keys("q")
    assert t.wait_rc() == 0


def test_loader_failure_keeps_the_instant_tier_and_logs_after_restore(project, tmux_session):
    root = project("inspect_basic")
    (root / "pyproject.toml").write_text((root / "pyproject.toml").read_text() + PLUGIN_THAT_IS_MISSING)
    t = tmux_session(root, env={"SPDLOG_LEVEL": "warn"})
    t.wait_for("M  slow (1 test)")
    # The loader gave up: no fixtures, no pending marker.
    t.wait_loaded()
    screen = t.screen()
    assert "Fixture Gravity" not in screen
    assert "phase-2 Python session failed" not in screen  # held while the inspector owns the screen
    t.keys("q")
    assert t.wait_rc() == 0
    screen = t.wait_for("WARN _vornale::inspect: phase-2 Python session failed")
    # The log line wraps at the pane's width, wherever the length of the project's path puts the break.
    assert "no_such_plugin_here" in screen.replace("\n", "")


def test_plugins_and_their_fixtures_arrive_with_the_python_tier(project, tmux_session):
    root = project("plugin_basic")
    t = tmux_session(root, env={"PYTHONPATH": str(root)})
    t.wait_for("sample_value (1 consumer)")
    # The plugin's fixture home is no conftest: only the plugin itself matches.
    t.keys("/", "sampleplug", "Tab")
    t.wait_for("1/")
    t.keys("Enter")
    t.wait_for("P sampleplug")
    t.wait_for("F sample_value")
    # Its fixture says where it comes from, and has no file to show.
    t.keys("Enter")
    screen = t.wait_for("Provided By")
    assert "source: <plugin:sampleplug>" in screen
    t.keys("s")
    t.wait_for("no source available for fixtures")
    t.keys("q")
    assert t.wait_rc() == 0


def _inspector_pid(t: Tmux) -> int:
    """The vornale process the tmux pane's shell started."""
    shell = int(t._tmux("display-message", "-p", "-t", "0", "#{pane_pid}").strip())
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        children = Path(f"/proc/{shell}/task/{shell}/children").read_text().split()
        if children:
            return int(children[0])
        time.sleep(0.05)
    raise AssertionError("the inspector process never started")


def test_builtin_fixture_is_no_file_and_a_fixture_name_opens_when_the_data_arrives(project, tmux_session, tmp_path):
    root = project("inspect_basic")
    (root / "tests" / "test_tmp.py").write_text(
        "import vornale as vor\n\n\ndef test_tmp(tmp_dir: vor.Fixture[vor.TempDir]):\n    pass\n")
    argv_file = tmp_path / "editor_argv"
    editor = tmp_path / "editor.sh"
    write_recording_editor(editor, argv_file)
    # The instant tier has no fixtures: the name finds the built-in fixture once the Python data is in.
    t = tmux_session(root, "TMP_D", env={"VISUAL": str(editor)})
    screen = t.wait_for("F tmp_dir")
    assert "source: vornale (built-in)" in screen
    assert "Defined In" not in screen
    t.keys("s")
    t.wait_for("no source available for fixtures")
    t.keys("e")
    time.sleep(0.5)
    assert not argv_file.exists()  # no editor on a file named after the built-in source
    t.keys("h")
    screen = t.wait_for("Conftests")
    assert "vornale (built-in)" not in screen
    t.keys("q")
    assert t.wait_rc() == 0


def test_fixture_name_jump_by_a_part_of_its_name(project, tmux_session):
    root = project("inspect_basic")
    t = tmux_session(root, "DB_SESS")
    screen = t.wait_for("overview › F db_session")
    assert "F db_session" in screen.splitlines()[0]
    t.keys("q")
    assert t.wait_rc() == 0


def test_output_printed_while_open_is_held_until_the_screen_is_given_back(project, tmux_session):
    root = project("inspect_basic")
    conftest = root / "tests" / "conftest.py"
    conftest.write_text(
        "import logging, sys, time, warnings\n"
        "time.sleep(1.0)\n"
        "print('noise on stdout')\n"
        "print('noise on stderr', file=sys.stderr)\n"
        "warnings.warn('noise from warnings')\n"
        "logging.getLogger('noisy').error('noise from logging')\n"
        + conftest.read_text())
    t = tmux_session(root)
    t.wait_for("db_session (3 consumers)")
    screen = t.wait_loaded()
    assert "noise" not in screen
    assert screen.splitlines()[0].startswith(" ○ overview") or "overview" in screen.splitlines()[0]
    t.keys("q")
    assert t.wait_rc() == 0
    screen = t.wait_for("noise on stdout")
    for text in ("noise on stderr", "noise from warnings", "noise from logging"):
        assert text in screen


def test_alt_keys_are_their_keys_and_an_external_interrupt_quits(project, tmux_session):
    root = project("inspect_basic")
    t = tmux_session(root)
    t.wait_for("db_session (3 consumers)")
    t.keys("M-x")
    time.sleep(0.5)
    assert not t.rc_file.exists()
    assert "Fixture Gravity" in t.screen()
    # In a search Alt+x types an x; it never cancels the search.
    t.keys("/", "db", "M-x")
    t.wait_for("/dbx")
    t.keys("Escape")
    t.wait_for(" q Quit")
    os.kill(_inspector_pid(t), signal.SIGINT)
    assert t.wait_rc() == 0
    screen = t.screen()
    assert "Traceback" not in screen and "KeyboardInterrupt" not in screen
    assert "Fixture Gravity" not in screen


def test_refresh_keeps_history_and_the_detail_the_user_was_on(project, tmux_session):
    root = project("inspect_basic")
    t = tmux_session(root)
    t.wait_for("db_session (3 consumers)")
    t.keys("Enter")
    t.wait_for("overview › F db_session")
    t.keys("r")
    t.wait_for("Refreshed")
    t.wait_loaded()
    screen = t.wait_for("overview › F db_session")
    assert "F db_session" in screen.splitlines()[0]
    t.keys("H")
    t.wait_for("│ F  db_session ")
    t.keys("q")
    assert t.wait_rc() == 0


def test_last_failed_keeps_functions_whose_cases_failed(project, tmux_session, cli):
    root = project("inspect_basic")
    (root / "tests" / "test_cases.py").write_text(
        "import vornale as vor\n\n\n@vor.mark.parametrize(n=[1, 2])\ndef test_case(n):\n    assert n == 1\n\n\n"
        "def test_fine():\n    pass\n")
    assert cli("run", "--serial", cwd=root).returncode == 1
    cache = (root / ".vornale_cache" / "timings.json").read_text()
    assert '"last_outcome":"failed"' in cache.replace(" ", ""), cache
    t = tmux_session(root, "--lf")
    # The Python data first: its arrival would take a detail screen back to the overview.
    t.wait_for("never consumed")
    t.keys("/", "test_", "Tab")
    # One test is left, the function whose second case failed; test_fine passed. The search line
    # may be drawn before the whole query has arrived.
    t.wait_until(lambda screen: "matches" in screen and "1/" in screen.splitlines()[-1], "1 match")
    t.keys("Enter")
    t.wait_for("T tests/test_cases.py::test_case")
    t.keys("q")
    assert t.wait_rc() == 0


def test_fixtures_defined_in_test_modules_are_no_broken_references(tmp_path, tmux_session):
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_local.py").write_text(
        "import vornale as vor\n\n\n@vor.fixture\ndef local_only() -> int:\n    return 5\n\n\n"
        "def test_uses(local_only: vor.Fixture[int]):\n    assert local_only == 5\n")
    t = tmux_session(root)
    screen = t.wait_for("local_only (1 consumer)")
    assert "unresolved" not in screen
    t.keys("q")
    assert t.wait_rc() == 0


def test_name_as_a_node_id_from_a_subdirectory_opens_that_test_only(project, tmux_session):
    root = project("inspect_basic")
    (root / "tests" / "test_pre.py").write_text("def test_ab():\n    pass\n\n\ndef test_a():\n    pass\n")
    t = tmux_session(root / "tests", "test_pre.py::test_a")
    screen = t.wait_for("overview › T tests/test_pre.py::test_a")
    assert "test_ab" not in screen.splitlines()[0]
    t.wait_loaded()
    screen = t.screen()
    assert screen.splitlines()[0].rstrip().endswith("T tests/test_pre.py::test_a"), screen
    t.keys("q")
    assert t.wait_rc() == 0


def test_conftests_that_fail_to_load_are_named_with_their_errors(tmp_path, tmux_session):
    root = tmp_path / "p"
    for sub in ("tests/syntax", "tests/raises"):
        (root / sub).mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "conftest.py").write_text(
        "import vornale as vor\n\n\n@vor.fixture\ndef db() -> int:\n    return 1\n")
    (root / "tests" / "syntax" / "conftest.py").write_text("def broken(:\n    pass\n")
    (root / "tests" / "raises" / "conftest.py").write_text("raise RuntimeError('no database here')\n")
    (root / "tests" / "test_a.py").write_text(
        "import vornale as vor\n\n\ndef test_a(db: vor.Fixture[int]):\n    assert db\n")
    (root / "tests" / "raises" / "test_b.py").write_text("def test_b():\n    pass\n")
    t = tmux_session(root, width=200)
    # The working conftest still loads: its fixture has its consumer.
    t.wait_for("F  db (1 consumer)")
    screen = t.wait_for("tests/raises/conftest.py failed to load: RuntimeError: no database here")
    assert "tests/syntax/conftest.py failed to load: SyntaxError: " in screen, screen
    assert "C  tests/syntax/conftest.py (0 fixtures)" in screen
    # The signal opens the conftest, whose detail says what went wrong.
    t.keys("/", "syntax", "Enter")
    screen = t.wait_for("overview › C tests/syntax/conftest.py")
    assert "error: SyntaxError: " in screen, screen
    t.keys("q")
    assert t.wait_rc() == 0


def test_a_project_of_tests_alone_lists_them(tmp_path, tmux_session):
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_plain.py").write_text("def test_one():\n    pass\n\n\ndef test_two():\n    pass\n")
    t = tmux_session(root)
    t.wait_for("T  tests/test_plain.py::test_two")
    screen = t.wait_loaded()
    assert "No data loaded" not in screen
    assert " Tests" in screen and "T  tests/test_plain.py::test_one" in screen
    t.keys("Enter")
    t.wait_for("overview › T tests/test_plain.py::test_one")
    t.keys("q")
    assert t.wait_rc() == 0


def test_the_garbage_of_a_load_is_collected_while_the_inspector_runs(tmp_path, tmux_session):
    """The loader imports with the cyclic collector held back; what the imports threw away in cycles is
    collected once the data is out (and again after refreshes that import a changed file), not only
    when the process ends."""
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    marks = tmp_path / "collected.txt"
    conftest = root / "tests" / "conftest.py"
    cycle = ("import vornale as vor\n\n\nclass _Cycle:\n    def __init__(self):\n        self.me = self\n\n"
             f"    def __del__(self):\n        with open({str(marks)!r}, 'a') as f:\n            f.write('{{}}\\n')\n\n\n"
             "_Cycle()\n\n\n@vor.fixture\ndef {}() -> int:\n    return 1\n")
    conftest.write_text(cycle.format("first", "first"))
    (root / "tests" / "test_a.py").write_text("def test_a():\n    pass\n")
    t = tmux_session(root)
    t.wait_for("F first")
    deadline = time.monotonic() + 10
    while (not marks.exists() or marks.read_text().split() != ["first"]) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert marks.read_text().split() == ["first"]
    # Quick refreshes stop the loads they replace: the last one still collects what they all left.
    conftest.write_text(cycle.format("second", "second"))
    t.keys("r", "r", "r")
    t.wait_for("F second")
    while "second" not in marks.read_text().split() and time.monotonic() < deadline + 10:
        time.sleep(0.05)
    assert marks.read_text().split()[0] == "first" and "second" in marks.read_text().split()
    t.keys("q")
    assert t.wait_rc() == 0


def test_the_wheel_moves_the_pane_under_the_pointer(project, tmux_session):
    root = project("inspect_basic")
    t = tmux_session(root)
    t.wait_for("db_session (3 consumers)")
    t.wait_loaded()
    # An SGR wheel report over the left pane (column 10, row 5): the selection goes three rows down.
    t._tmux("send-keys", "-t", "0", "-l", "\x1b[<65;10;5M")
    t.wait_until(lambda s: any(line.startswith("│›") and "tests/conftest.py" in line for line in s.splitlines()),
                 "the selection on the conftest row")
    # Clicks and motion reports are no keys: the inspector neither quits nor moves.
    t._tmux("send-keys", "-t", "0", "-l", "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<35;20;5M")
    time.sleep(0.3)
    screen = t.screen()
    assert any(line.startswith("│›") and "tests/conftest.py" in line for line in screen.splitlines()), screen
    t.keys("q")
    assert t.wait_rc() == 0


def _stty(t: Tmux, out: Path) -> str:
    """`stty -a` typed at the pane's shell prompt, its output read from a file."""
    t.keys(f"stty -a > {shlex.quote(str(out))}.tmp && mv {shlex.quote(str(out))}.tmp {shlex.quote(str(out))}", "Enter")
    deadline = time.monotonic() + 20
    while not out.exists():
        assert time.monotonic() < deadline, t.screen()
        time.sleep(0.05)
    return out.read_text()


@pytest.mark.parametrize("how", ["Ctrl-Z", "SIGTSTP"])
def test_job_control_gives_the_terminal_back_and_takes_it_again(project, how, tmp_path):
    """Under an interactive shell: a stop leaves the alternate screen with the shell's own terminal modes
    (as `stty -a` shows them before the inspector ran), and `fg` redraws the frame in raw mode."""
    if shutil.which("bash") is None:
        pytest.skip("bash is not installed")
    root = project("inspect_basic")
    socket = f"vornale-jobs-{uuid.uuid4().hex[:8]}"
    t = Tmux.__new__(Tmux)
    t.socket = socket
    t.rc_file = root / ".inspect_rc"
    t._tmux("-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", "-c", str(root),
            "env", "PS1=$ ", "bash", "--norc", "--noprofile", "-i")
    try:
        t.wait_for("$")
        before = _stty(t, tmp_path / "before")
        t.keys("clear", "Enter")
        t.keys(f"{shlex.quote(str(VORNALE))} inspect", "Enter")
        t.wait_for("db_session (3 consumers)")
        if how == "Ctrl-Z":
            t.keys("C-z")
        else:
            os.kill(_inspector_pid(t), signal.SIGTSTP)
        screen = t.wait_for("Stopped")
        assert "Fixture Gravity" not in screen  # the normal screen, the inspector's frame is gone
        after = _stty(t, tmp_path / "after")
        assert after == before
        assert " echo " in f" {after} ".replace("\n", " ") and " icanon " in f" {after} ".replace("\n", " ")
        t.keys("clear", "Enter")
        t.keys("fg", "Enter")
        t.wait_for("db_session (3 consumers)")
        # Raw mode again: a key acts at once, without Enter and without being echoed.
        t.keys("?")
        screen = t.wait_for("Keybindings")
        t.keys("?", "q")
        t.wait_until(lambda s: "Fixture Gravity" not in s, "the shell prompt")
        assert _stty(t, tmp_path / "end") == before
    finally:
        t.close()


@pytest.mark.skipif(shutil.which("fzf") is None, reason="fzf is not installed")
def test_picker_edit_key_opens_the_entry_at_its_line_or_says_why_not(project, tmp_path):
    """`vornale query tests --fzf`, ^E on an entry: $EDITOR split as a shell splits it, with "+LINE" and
    the file; a failing or missing editor is explained on the screen until Enter."""
    root = project("querycmd_basic").resolve()
    argv_file = tmp_path / "editor argv"
    editor = tmp_path / "my editor.sh"
    write_recording_editor(editor, argv_file)
    cases = [
        # (EDITOR, VISUAL, what the screen says, or None when the editor ran)
        (f"{shlex.quote(str(editor))} -w", "", None),
        ("", f"{shlex.quote(str(editor))} -w", None),
        ("false", "", "vornale: the editor 'false' ended with status 1"),
        ("", "", "vornale: no editor is set: set EDITOR to one - for example EDITOR=vim"),
    ]
    for editor_value, visual_value, message in cases:
        argv_file.unlink(missing_ok=True)
        env = {"EDITOR": editor_value, "VISUAL": visual_value, "PATH": f"{VORNALE.parent}:{os.environ['PATH']}"}
        t = Tmux(root, f"{shlex.quote(str(VORNALE))} query tests --fzf", env=env, width=160)
        try:
            t.wait_for("5/5")
            t.keys("-l", "TestLogin")
            t.wait_for("1/5")
            t.keys("C-e")
            if message is None:
                deadline = time.monotonic() + 20
                while not argv_file.exists() and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert argv_file.read_text().splitlines() == ["-w", "+13", f"{root}/tests/test_a.py"]
            else:
                t.wait_for(message)
                t.wait_for("press Enter to return to the picker")
                t.keys("Enter")
                t.wait_for("1/5")
            t.keys("Escape")
            assert t.wait_rc() == 0
        finally:
            t.close()


def _suite(root: Path, files: int, per_file: int) -> None:
    """A generated project: one conftest fixture every test uses, every tenth test marked."""
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vornale]\nmarkers = ["slow: slow"]\n')
    (root / "tests" / "conftest.py").write_text(
        "import vornale as vor\n\n\n@vor.fixture\ndef db() -> int:\n    return 1\n")
    for f in range(files):
        body = "".join(f"\n{'@vor.mark.slow' + chr(10) if t % 10 == 0 else ''}def test_{f}_{t}(db: vor.Fixture[int]):\n"
                       f"    assert db\n" for t in range(per_file))
        (root / "tests" / f"test_m{f:03d}.py").write_text("import vornale as vor\n\n" + body)


def _cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="needs /proc")
def test_an_idle_inspector_costs_nothing_and_a_detail_keeps_its_head(tmp_path, tmux_session):
    root = tmp_path / "p"
    _suite(root, 50, 100)  # 5,000 tests, all consuming one fixture
    t = tmux_session(root)
    t.wait_for("db (5000 consumers)")
    t.wait_loaded()
    t.keys("Enter")
    t.wait_for("overview › F db")
    # Far down the consumers the fixture's own lines are still on screen.
    t.keys("k", "k", "k")
    screen = t.wait_until(lambda s: any(line.startswith("│›") and "test_49_98" in line for line in s.splitlines()),
                          "the cursor on the last consumers")
    assert "scope: test" in screen and "source: tests/conftest.py" in screen, screen
    pid = _inspector_pid(t)
    time.sleep(0.5)
    before, started = _cpu_seconds(pid), time.monotonic()
    time.sleep(3)
    used = (_cpu_seconds(pid) - before) / (time.monotonic() - started)
    # Nothing changes, so nothing is rebuilt or drawn: well under a percent of a core in practice.
    assert used < 0.03, f"{used:.1%} of a core while idle"
    t.keys("q")
    assert t.wait_rc() == 0


def test_a_user_on_a_detail_stays_there_when_the_python_data_arrives(project, tmux_session):
    root = project("inspect_basic")
    conftest = root / "tests" / "conftest.py"
    conftest.write_text("import time\ntime.sleep(2)\n" + conftest.read_text())
    t = tmux_session(root)
    t.wait_for("M  slow (1 test)")
    t.keys("Enter")  # the mark (the first row before the fixtures are known)
    t.wait_for("overview › M slow")
    t.keys("Enter")  # its test
    t.wait_for("overview › M slow › T tests/test_db.py::test_insert")
    screen = t.wait_loaded()
    # The data arrived: the same screen, now with the test's fixture.
    t.wait_for("F  db_session")
    assert t.screen().splitlines()[0].rstrip().endswith("M slow › T tests/test_db.py::test_insert")
    t.keys("q")
    assert t.wait_rc() == 0


def test_refresh_reimports_changed_files_and_what_depends_on_them(tmp_path, tmux_session):
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    helpers = root / "tests" / "helpers.py"
    conftest = root / "tests" / "conftest.py"
    test = root / "tests" / "test_a.py"
    helpers.write_text('LIFETIME = "test"\n')
    conftest.write_text("import vornale as vor\nfrom helpers import LIFETIME\n\n\n"
                        "@vor.fixture(lifetime=LIFETIME)\ndef alpha() -> int:\n    return 1\n")
    test.write_text("import vornale as vor\n\n\ndef test_a(alpha: vor.Fixture[int]):\n    assert alpha\n")
    t = tmux_session(root)
    t.wait_for("F  alpha (1 consumer)")
    t.wait_loaded()
    time.sleep(2.1)  # the files below are written well after the first load started
    conftest.write_text("import vornale as vor\nfrom helpers import LIFETIME\n\n\n"
                        "@vor.fixture(lifetime=LIFETIME)\ndef beta() -> int:\n    return 1\n\n\n"
                        "@vor.fixture\ndef gamma() -> int:\n    return 2\n")
    test.write_text("import vornale as vor\n\n\ndef test_a(beta: vor.Fixture[int]):\n    assert beta\n")
    t.keys("r")
    screen = t.wait_for("F  beta (1 consumer)")
    t.wait_loaded()
    screen = t.wait_for("C  tests/conftest.py (2 fixtures)")
    assert "alpha" not in screen, screen
    # Only the helper changes now: the conftest that took a value from it is run again too.
    time.sleep(0.1)
    helpers.write_text('LIFETIME = "module"\n')
    t.keys("r")
    t.wait_for("Refreshed")
    t.wait_loaded()
    t.keys("Enter")
    t.wait_for("overview › F beta")
    t.wait_for("scope: module")
    t.keys("q")
    assert t.wait_rc() == 0


@pytest.mark.parametrize("no_bytecode, stored, code_gone", [("", True, False), ("1", False, False), ("", True, True)],
                         ids=["bytecode", "no-bytecode", "only-the-code-gone"])
def test_the_instant_tier_stores_the_code_the_import_needs(tmp_path, tmux_session, no_bytecode, stored, code_gone):
    """The files the instant tier parses afresh are compiled for their import there and then (the Python
    tier, failing here before any test module, stores nothing), unless bytecode is not to be written;
    so are the files it knows from an earlier look whose compiled code alone is gone."""
    from vornale._bridge import _modload

    root = tmp_path / "p"
    _suite(root, 3, 4)
    (root / "pyproject.toml").write_text((root / "pyproject.toml").read_text() + PLUGIN_THAT_IS_MISSING)
    for look in range(2 if code_gone else 1):
        shutil.rmtree(root / "tests" / "__pycache__", ignore_errors=True)
        t = tmux_session(root, env={"PYTHONDONTWRITEBYTECODE": no_bytecode})
        t.wait_for("M  slow (3 tests)")
        t.wait_loaded()
        t.keys("q")
        assert t.wait_rc() == 0
    files = sorted((root / "tests").glob("test_m*.py"))
    assert len(files) == 3
    assert [Path(_modload._cache_path(str(f))).is_file() for f in files] == [stored] * 3


def test_files_written_with_pytests_api_are_named_with_every_use(tmp_path, tmux_session):
    # A fixture home is a node as a conftest file is, and the detail of either shows every line of its
    # error: each use of pytest's API with vornale's form.
    root = tmp_path / "p"
    (root / "tests" / "pkg").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "conftest.py").write_text(
        "import pytest\n\n\n@pytest.fixture\ndef db():\n    return 1\n\n\n@pytest.fixture(autouse=True)\ndef env():\n"
        "    yield\n")
    (root / "tests" / "pkg" / "__fixtures__.py").write_text(
        "import pytest\n\n\n@pytest.fixture(scope=\"module\")\ndef server():\n    return 'x'\n")
    (root / "tests" / "pkg" / "test_p.py").write_text("def test_p():\n    pass\n")
    t = tmux_session(root, width=200)
    t.wait_for("tests/pkg/__fixtures__.py failed to load: CollectionError: tests/pkg/__fixtures__.py uses pytest's")
    t.keys("/", "__fixtures__", "Enter")
    screen = t.wait_for("overview › C tests/pkg/__fixtures__.py")
    assert 'tests/pkg/__fixtures__.py:4: @pytest.fixture(scope="module") -> @vor.fixture(lifetime="module")' in screen, \
        screen
    t.keys("h")
    t.wait_for(" Signals")
    t.keys("/", "tests/conftest", "Enter")
    screen = t.wait_for("overview › C tests/conftest.py")
    for line in ("tests/conftest.py:4: @pytest.fixture -> @vor.fixture",
                 "tests/conftest.py:9: @pytest.fixture(autouse=True) -> @vor.fixture(autouse=True)"):
        assert line in screen, screen
    t.keys("q")
    assert t.wait_rc() == 0


def select_row(t: Tmux, text: str, presses: int = 30) -> str:
    """Moves the cursor up (it wraps to the last row) until the selected row holds `text`."""
    for _ in range(presses):
        screen = t.screen()
        if any(line.lstrip("│ ").startswith("› ") and text in line for line in screen.splitlines()):
            return screen
        t.keys("k")
        time.sleep(0.1)
    raise AssertionError(f"no row with {text!r} was ever selected; screen was:\n{t.screen()}")


# A message longer than the pane is wide, whose last word is the one that tells.
LONG_REASON = " ".join(f"word{i:02d}" for i in range(24))


def test_a_file_that_fails_to_load_shows_its_whole_error(tmp_path, tmux_session):
    """The overview row of a load error wraps instead of being cut at the pane's edge; Enter on a test
    module opens its error with the tests its text names, each of whose detail says why it cannot run;
    Enter on a file with a syntax error opens its error; a conftest's error wraps in its detail."""
    root = tmp_path / "p"
    (root / "tests" / "sub").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_raises.py").write_text(
        "def test_one():\n    pass\n\n\ndef test_two():\n    pass\n\n\n"
        f"raise RuntimeError('{LONG_REASON} MODULE-END')\n")
    (root / "tests" / "test_syntax.py").write_text("def broken(:\n    pass\n")
    (root / "tests" / "sub" / "conftest.py").write_text(f"raise RuntimeError('{LONG_REASON} CONFTEST-END')\n")
    (root / "tests" / "sub" / "test_c.py").write_text("def test_c():\n    pass\n")
    t = tmux_session(root, width=72)
    screen = t.wait_for("tests/test_raises.py failed to load: RuntimeError:")
    screen = t.wait_until(lambda s: "MODULE-END" in s and "CONFTEST-END" in s and "test_syntax.py failed to load" in s,
                          "every load error whole on the overview")
    assert "word23 MODULE-END" in screen, screen

    select_row(t, "tests/test_raises.py failed to load")
    t.keys("Enter")
    screen = t.wait_for("✗ tests/test_raises.py")
    assert "error: RuntimeError: word00" in screen and "MODULE-END" in screen, screen
    assert "2 tests named in the file" in screen, screen
    t.keys("Enter")
    screen = t.wait_for("overview › T tests/test_raises.py::test_one")
    assert "error: RuntimeError: word00" in screen and "MODULE-END" in screen, screen

    t.keys("h", "h")
    t.wait_for(" Signals")
    select_row(t, "tests/test_syntax.py failed to load")
    t.keys("Enter")
    screen = t.wait_for("✗ tests/test_syntax.py")
    assert "error: SyntaxError: " in screen, screen

    t.keys("h")
    t.wait_for(" Signals")
    t.keys("/", "sub/conftest", "Enter")
    screen = t.wait_for("overview › C tests/sub/conftest.py")
    assert "error: RuntimeError: word00" in screen and "word23 CONFTEST-END" in screen, screen
    t.keys("q")
    assert t.wait_rc() == 0
