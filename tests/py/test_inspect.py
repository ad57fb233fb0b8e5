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


VORNALE = Path(sys.executable).parent / "vornale"

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

SETUP = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h"
RESTORE = "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"


class Tmux:
    """One detached tmux server and session running a shell command, read back as screen text."""

    def __init__(self, cwd: Path, command: str, env: dict[str, str] | None = None, width: int = 100, height: int = 30):
        self.socket = f"vornale-inspect-{uuid.uuid4().hex[:8]}"
        self.rc_file = cwd / ".inspect_rc"
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in (env or {}).items())
        script = f"cd {shlex.quote(str(cwd))} && {exports} {command}; echo $? > {shlex.quote(str(self.rc_file))}; sleep 30"
        self._tmux("-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y", str(height), "sh", "-c", script)

    def _tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, check=True).stdout

    def keys(self, *keys: str) -> None:
        self._tmux("send-keys", "-t", "0", *keys)

    def screen(self) -> str:
        return self._tmux("capture-pane", "-p", "-t", "0")

    def wait_for(self, text: str, timeout: float = 20) -> str:
        deadline = time.monotonic() + timeout
        shown = ""
        while time.monotonic() < deadline:
            shown = self.screen()
            if text in shown:
                return shown
            time.sleep(0.05)
        raise AssertionError(f"{text!r} never appeared; screen was:\n{shown}")

    def wait_rc(self, timeout: float = 20) -> int:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.rc_file.exists() and self.rc_file.read_text().strip():
                return int(self.rc_file.read_text())
            time.sleep(0.05)
        raise AssertionError(f"the inspector did not exit; screen was:\n{self.screen()}")

    def close(self) -> None:
        path = subprocess.run(["tmux", "-L", self.socket, "display-message", "-p", "#{socket_path}"],
                              capture_output=True, text=True).stdout.strip()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        if path:
            Path(path).unlink(missing_ok=True)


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


def test_browse_search_detail_source_and_quit(project, tmux_session):
    root = project("inspect_basic")
    t = tmux_session(root)
    # The Python tier arrives: fixture gravity, conftests and the signals.
    screen = t.wait_for("Fixture Gravity")
    t.wait_for("db_session (3 consumers)")
    screen = t.wait_for("Signals")
    assert "○ overview" in screen.splitlines()[0]
    assert "M  slow (1 tests)" in screen
    assert "1 fixture defined but never consumed" in screen
    assert "Preview" in screen

    # Into the first fixture; its detail lists the consumers.
    t.keys("Enter")
    screen = t.wait_for("Consumers")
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
    editor.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {shlex.quote(str(argv_file))}\n")
    editor.chmod(0o755)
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
    root = project("inspect_basic")
    result = cli("inspect", "-E", "name(", cwd=root)
    assert result.returncode == 1
    assert result.stderr.startswith("error: ")
    assert "\x1b[?1049h" not in result.stdout


def test_refresh_picks_up_new_tests(project, tmux_session):
    root = project("inspect_basic")
    t = tmux_session(root)
    t.wait_for("db_session (3 consumers)")
    (root / "tests" / "test_new.py").write_text(
        "import vornale as vor\n\n\n@vor.mark.fresh\ndef test_fresh(db_session: vor.Fixture[dict]):\n    pass\n"
    )
    t.keys("r")
    screen = t.wait_for("M  fresh (1 tests)")
    assert "Refreshed" in screen.splitlines()[-1]
    t.wait_for("db_session (4 consumers)")
    t.keys("q")
    assert t.wait_rc() == 0


def test_loader_failure_keeps_the_instant_tier_and_logs_after_restore(project, tmux_session):
    root = project("inspect_basic")
    (root / "tests" / "conftest.py").write_text("raise RuntimeError('broken conftest')\n")
    t = tmux_session(root, env={"SPDLOG_LEVEL": "warn"})
    t.wait_for("M  slow (1 tests)")
    # The loader gave up: no fixtures, no pending marker.
    deadline = time.monotonic() + 20
    while "loading..." in t.screen() and time.monotonic() < deadline:
        time.sleep(0.05)
    screen = t.screen()
    assert "Fixture Gravity" not in screen
    assert "phase-2 Python session failed" not in screen  # held while the inspector owns the screen
    t.keys("q")
    assert t.wait_rc() == 0
    screen = t.wait_for("WARN _vornale::inspect: phase-2 Python session failed")
    assert "broken conftest" in screen


def test_plugins_and_their_fixtures_arrive_with_the_python_tier(project, tmux_session):
    root = project("plugin_basic")
    t = tmux_session(root, env={"PYTHONPATH": str(root)})
    t.wait_for("sample_value (1 consumers)")
    # The plugin and its fixture home both match; the plugin comes last, so up wraps to it.
    t.keys("/", "sampleplug", "Tab")
    t.wait_for("2/")
    t.keys("Up", "Enter")
    t.wait_for("P sampleplug")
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
    screen = t.wait_for("local_only (1 consumers)")
    assert "unresolved" not in screen
    t.keys("q")
    assert t.wait_rc() == 0
