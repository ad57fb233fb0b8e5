"""What tests print reaches the terminal whole, as it happens, above the progress bar; and an output
that is closed early (`vornale run | head`) never changes a test's outcome. Not capture: nothing of it
goes into the reports."""

from __future__ import annotations

import ast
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


def run_serial(root: Path, output: str) -> tuple[int, str]:
    """A serial run of the project at `root` writing to a pipe or a `terminal`: its status and all it
    wrote."""
    if output == "terminal":
        status, raw = run_on_pty(["run", "--serial"], root)
        return status, raw.decode(errors="replace")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_"))}
    done = subprocess.run([str(VORNALE), "run", "--serial"], cwd=root, env=env, capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


@pytest.mark.parametrize("output", ["pipe", "terminal"])
def test_a_test_waiting_for_any_child_finds_none(tmp_path, output):
    """The relay is no child of the run's process, whatever its output is, from the first project code
    on (the test module's import); what the test prints still comes through it, on a terminal as a
    terminal."""
    root = make_project(tmp_path / "p", {"tests/test_wait.py": WAITING})
    status, text = run_serial(root, output)
    assert status == 0, text
    assert f"relayed {output == 'terminal'}" in text
    assert "1 passed" in text


# The run's relay (told apart from other runs' by the environment it was given), as another local user
# sees it: its command line and environment. The test sends a quit sealed with every token it can read
# there into every socket of its process (the run's message socket among them); the next test prints.
FORGER = (
    "import os, socket, stat\n\n"
    "def relays():\n"
    "    for pid in filter(str.isdigit, os.listdir('/proc')):\n"
    "        try:\n"
    "            with open(f'/proc/{pid}/cmdline', 'rb') as f:\n"
    "                args = f.read().split(b'\\0')[:-1]\n"
    "            with open(f'/proc/{pid}/environ', 'rb') as f:\n"
    "                env = f.read().split(b'\\0')\n"
    "        except OSError:\n"
    "            continue\n"
    "        mine = f'ARGUMENTS_SEEN={os.environ[\"ARGUMENTS_SEEN\"]}'.encode()\n"
    "        if args and os.path.basename(args[0]) == b'vornale-relay' and mine in env:\n"
    "            yield args[1:], env\n\n"
    "def test_forges_a_quit():\n"
    "    found = list(relays())\n"
    "    assert found\n"
    "    words = {w for args, env in found for w in args + [v.partition(b'=')[2] for v in env]}\n"
    "    tokens = {bytes.fromhex(w.decode()) for w in words if len(w) == 16\n"
    "              and all(c in b'0123456789abcdef' for c in w)}\n"
    "    for fd in range(3, 1024):\n"
    "        try:\n"
    "            if not stat.S_ISSOCK(os.fstat(fd).st_mode):\n"
    "                continue\n"
    "            sock = socket.socket(fileno=os.dup(fd))\n"
    "        except OSError:\n"
    "            continue\n"
    "        for token in tokens:\n"
    "            try:\n"
    "                sock.send(b'Q' + token + (7).to_bytes(4, 'little'))\n"
    "            except OSError:\n"
    "                pass\n"
    "        sock.close()\n"
    "    with open(os.environ['ARGUMENTS_SEEN'], 'a') as f:\n"
    "        f.write(repr([args for args, _ in found]) + '\\n')\n\n"
    "def test_then_prints():\n"
    "    import time\n"
    "    time.sleep(0.3)\n"
    "    for k in range(2000):\n"
    "        print('still relayed', k, 'x' * 60)\n"
    "    print('the last line', flush=True)\n")


@pytest.mark.parametrize("output", ["pipe", "terminal"])
def test_the_relays_token_is_on_no_command_line(tmp_path, output, monkeypatch):
    """Another user reads every process's command line: the relay's holds descriptor numbers alone,
    and a quit sealed with anything read there or in its environment is dropped like any stray write,
    so what the next test prints still comes through and it passes."""
    root = make_project(tmp_path / "p", {"tests/test_forge.py": FORGER})
    seen = tmp_path / "seen"
    monkeypatch.setenv("ARGUMENTS_SEEN", str(seen))
    status, text = run_serial(root, output)
    assert status == 0, text
    assert "2 passed" in text and "the last line" in text
    relays = ast.literal_eval(seen.read_text())
    assert relays
    for relay_args in relays:
        assert all(re.fullmatch(rb"-?[0-9]{1,4}", word) for word in relay_args), relay_args
