"""What tests print reaches the terminal whole, as it happens, above the progress bar; and an output
that is closed early (`vornale run | head`) never changes a test's outcome. Not capture: nothing of it
goes into the reports."""

from __future__ import annotations

import json
import os
import pty
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from pty_read import read_terminal
from test_report_tty import BAR, final_screen, run_on_pty

VORNALE = Path(sys.executable).parent / "vornale"


def make_project(root: Path, files: dict[str, str]) -> Path:
    for rel, text in {"pyproject.toml": "[tool.vornale]\n", **files}.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


PRINTING = "".join(
    f"def test_{i}():\n    for k in range(40):\n        print('test {i} line', k, 'x' * 60)\n    assert True\n\n"
    for i in range(60))


@pytest.mark.parametrize("mode, streams", [("--serial", ""), ("-n 2", "2>&1")], ids=["in-process", "workers"])
def test_a_closed_output_changes_no_outcome(tmp_path, mode, streams):
    """`vornale run --json r.json | head -c100`: the reader goes away after 100 bytes (on workers,
    whose tests print on standard error, both streams go to it)."""
    root = make_project(tmp_path / "p", {"tests/test_print.py": PRINTING})
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_"))}

    def run(report: Path, reader: str) -> tuple[int, dict]:
        status = tmp_path / "status"
        script = (f'"{VORNALE}" run {mode} --json "{report}" {streams} | {reader}; '
                  f'echo "${{PIPESTATUS[0]}}" > "{status}"')
        subprocess.run(["bash", "-c", script], cwd=root, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        return int(status.read_text()), json.loads(report.read_text())

    full_status, full = run(tmp_path / "full.json", "cat >/dev/null")
    cut_status, cut = run(tmp_path / "cut.json", "head -c100 >/dev/null")
    assert full_status == cut_status == 0
    assert cut["results"]["summary"]["passed"] == full["results"]["summary"]["passed"] == 60
    assert {t["status"] for t in cut["results"]["tests"]} == {"passed"}
    assert "BrokenPipe" not in json.dumps(cut)


def screen_of(raw: bytes) -> list[str]:
    return [line for line in final_screen(raw) if line.strip()]


def test_output_above_the_bar_whole_and_on_a_terminal(tmp_path):
    root = make_project(tmp_path / "p", {"tests/test_out.py": (
        "import os, sys, time\n\n"
        "def test_partial():\n"
        "    print('part-', end='', flush=True)\n"
        "    time.sleep(0.5)\n"  # the bar is redrawn meanwhile
        "    print('end')\n\n"
        "def test_lines():\n"
        "    print('first whole line')\n"
        "    sys.stderr.write('to stderr\\n')\n"
        "    print(f'isatty={os.isatty(1)},{os.isatty(2)}')\n"
        "    time.sleep(0.3)\n\n"
        "def test_unended():\n"
        "    print('never ended', end='', flush=True)\n"
        "    time.sleep(0.3)\n"
    )})
    status, raw = run_on_pty(["run", "--serial"], root)
    assert status == 0, raw
    screen = screen_of(raw)
    for line in ("part-end", "first whole line", "to stderr", "isatty=True,True"):
        assert line in screen, (line, screen)
    # The line that never ended is shown as it stands, and the summary begins on a row of its own.
    assert any(line.startswith("never ended") for line in screen), screen
    assert not any(BAR.match(line) or "/3  " in line for line in screen), screen
    # While it waited for its end, the partial line was shown above the bar, never wiped.
    assert b"part-\n\r\x1b[K  " in raw or b"part-\r\n\r\x1b[K  " in raw, raw


def test_worker_output_above_the_bar(tmp_path):
    root = make_project(tmp_path / "p", {
        f"tests/test_w{i}.py": (
            "import time\n\n"
            f"def test_w{i}():\n"
            f"    for k in range(3):\n"
            f"        print(f'worker {i} says {{k}}\\n', end='', flush=True)\n"
            f"        time.sleep(0.15)\n")
        for i in range(4)})
    status, raw = run_on_pty(["run", "-n", "2"], root)
    assert status == 0, raw
    screen = screen_of(raw)
    said = [line for line in screen if "says" in line]
    assert sorted(said) == sorted(f"worker {i} says {k}" for i in range(4) for k in range(3)), screen
    assert not any(BAR.match(line) for line in screen), screen


def test_ctrl_c_leaves_no_frame(tmp_path):
    root = make_project(tmp_path / "p", {"tests/test_slow.py": (
        "import time\n\n"
        "def test_a():\n    print('started', flush=True)\n    time.sleep(30)\n\n"
        "def test_b():\n    pass\n")})
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_", "NO_COLOR", "CLICOLOR"))}
    env.update({"TERM": "xterm", "COLUMNS": "100"})
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(VORNALE), "run", "--serial"], cwd=root, env=env, stdin=slave, stdout=slave,
                            stderr=slave, close_fds=True, start_new_session=True)
    os.close(slave)
    shown = bytearray()
    read_terminal(master, shown, 30, idle=lambda: b"started" in shown)
    read_terminal(master, shown, 0.3)  # a few frames of the bar
    os.killpg(proc.pid, signal.SIGINT)
    read_terminal(master, shown, 5)
    status = proc.wait(timeout=30)
    os.close(master)
    raw = bytes(shown)
    assert status == 2, raw
    screen = screen_of(raw)
    assert "started" in screen, screen
    assert not any(BAR.match(line) for line in screen), screen


def test_an_unended_coloured_line_is_cut_by_the_columns_it_shows(tmp_path):
    # Escape sequences take no column and are never cut apart: the row above the bar shows as much
    # of the visible text as the terminal holds.
    root = make_project(tmp_path / "p", {"tests/test_colour.py": (
        "import time\n\n"
        "def test_coloured():\n"
        "    print('\\x1b[32m' + 'g' * 10 + '\\x1b[0m' + 'y' * 60, end='', flush=True)\n"
        "    time.sleep(0.6)\n"
    )})
    status, raw = run_on_pty(["run", "--serial"], root, columns=40)
    assert status == 0, raw
    assert re.search(rb"\x1b\[32mg{10}\x1b\[0my{29}\r?\n", raw), raw


WAITING = (
    "import os\n\n"
    "def child_found():\n"
    "    try:\n"
    "        return os.waitpid(-1, os.WNOHANG)\n"
    "    except ChildProcessError:\n"
    "        return None\n\n"
    "AT_IMPORT = child_found()\n\n"
    "def test_waits_for_any_child():\n"
    "    print('relayed', os.isatty(1), flush=True)\n"
    "    assert (AT_IMPORT, child_found()) == (None, None)\n")


@pytest.mark.parametrize("output", ["pipe", "terminal"])
def test_a_test_waiting_for_any_child_finds_none(tmp_path, output):
    """The relay is no child of the run's process, whatever its output is, from the first project code
    on (the test module's import); what the test prints still comes through it, on a terminal as a
    terminal."""
    root = make_project(tmp_path / "p", {"tests/test_wait.py": WAITING})
    if output == "terminal":
        status, raw = run_on_pty(["run", "--serial"], root)
        text = raw.decode(errors="replace")
    else:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_"))}
        done = subprocess.run([str(VORNALE), "run", "--serial"], cwd=root, env=env, capture_output=True,
                              text=True, timeout=120)
        status, text = done.returncode, done.stdout + done.stderr
    assert status == 0, text
    assert f"relayed {output == 'terminal'}" in text
    assert "1 passed" in text
