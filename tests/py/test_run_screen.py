"""The run's screen as a person meets it at a real terminal (a tmux pane, its scrollback included, an
interactive shell with job control): a line a test has not ended yet is drawn once whatever it holds,
what a person types after a prompt stays where they typed it, and Ctrl-Z leaves no frame of the bar
behind."""

from __future__ import annotations

import os
import re
import shlex
import shutil
import sys
import time
from pathlib import Path

import pytest

from tmux_pane import TmuxPane

BIN = Path(sys.executable).parent
SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

# A frame of the progress bar: the position, then the spinner or the running test's name.
FRAME = re.compile(r"^\s*\d+/\d+\s\s")
SIZES = [80, 40]
MODES = ["--serial", "-n 2"]


class Shell(TmuxPane):
    """An interactive shell in a pane of its own, as a person has it: job control, typed commands."""

    def __init__(self, cwd: Path, width: int, height: int = 24) -> None:
        rc = cwd / ".shellrc"
        rc.write_text("PS1='$ '\n")
        env = {"HOME": str(cwd), "TERM": "xterm", "PATH": f"{BIN}:/usr/bin:/bin", "LANG": "C.UTF-8"}
        # A clean environment, but for what a sanitizer build needs in every process it starts.
        env.update({k: os.environ[k] for k in SANITIZER_VARIABLES if k in os.environ})
        command = " ".join(["env", "-i", *(f"{k}={shlex.quote(v)}" for k, v in env.items()),
                            "bash", "--noprofile", "--rcfile", shlex.quote(str(rc)), "-i"])
        super().__init__("screen", cwd, [command], width, height)
        self.wait_until(lambda shown: shown.startswith("$"), "the shell's prompt")

    def run(self, args: str) -> None:
        # The run is the shell's own child, as when a person types the command: the shell reports a
        # stop (Ctrl-Z) once the run itself has stopped.
        self.keys("-l", f"vornale {args}")
        self.keys("Enter")

    def status(self) -> None:
        """Once the shell's prompt is back after the run, asks it for the run's exit status."""
        self.wait_until(lambda s: s.rstrip().split("\n")[-1] == "$" and "passed" in s, "the prompt after the run")
        self.keys("-l", "echo END-$?")
        self.keys("Enter")

    def history(self) -> list[str]:
        """Every row the pane has shown, scrollback first, rows the terminal wrapped joined again."""
        rows = self._tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "0").rstrip("\n").split("\n")
        return [row.rstrip() for row in rows]

    def wait_end(self, timeout: float = 60) -> list[str]:
        self.status()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            rows = self.history()
            if any(re.fullmatch(r"END-\d+", row) for row in rows):
                return rows
            time.sleep(0.1)
        raise AssertionError("the run never ended; scrollback was:\n" + "\n".join(self.history()))

    def cursor(self) -> tuple[int, int]:
        x, y = self._tmux("display-message", "-p", "-t", "0", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def coloured_screen(self) -> list[str]:
        """The visible rows with the escape sequences of their colours."""
        return self._tmux("capture-pane", "-p", "-e", "-t", "0").split("\n")


@pytest.fixture
def shell(tmp_path):
    shells: list[Shell] = []

    def start(files: dict[str, str], width: int) -> Shell:
        root = tmp_path / "p"
        for rel, text in {"pyproject.toml": "[tool.vornale]\n", **files}.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        shells.append(Shell(root, width))
        return shells[-1]

    yield start
    for s in shells:
        s.close()


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def red_after(text: str) -> bool:
    """Whether text written with these colour sequences leaves the foreground red (the pane's capture
    names a colour once, where it starts, and carries it on across rows)."""
    red = False
    for match in SGR.finditer(text):
        for param in (match.group(1) or "0").split(";"):
            if param in ("", "0", "39") or param.startswith(("3", "9")):
                red = param == "31"
    return red


def frames_in(rows: list[str]) -> list[str]:
    return [row for row in rows if FRAME.match(row)]


# A row with a tab between its cells, left unended while the test sleeps, in a colour the test turns on
# and only turns off with the line's end.
TABBED = (
    "import time\n\n"
    "def test_row():\n"
    "    print('\\x1b[31m' + '\\t'.join(f'val{i:02d}' for i in range(12)), end='', flush=True)\n"
    "    time.sleep(1.5)\n"
    "    print('|ROW-END\\x1b[0m')\n\n"
    "def test_other():\n"
    "    time.sleep(0.3)\n")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("width", SIZES)
def test_an_unended_row_with_tabs_is_drawn_once(shell, width, mode):
    """The terminal widens each tab to the next multiple of 8: the row shown above the bar is cut by
    the columns the terminal will draw, so it never wraps onto a row the next frame does not clear."""
    pane = shell({"tests/test_tabs.py": TABBED}, width)
    pane.run(f"run {mode}")
    shown = pane.wait_until(lambda s: "val00" in s and frames_in(s.split("\n")), "the row above the bar")
    # The colour the row turned on is not the bar's: no frame is drawn in it.
    coloured = pane.coloured_screen()
    bars = [i for i, row in enumerate(coloured) if FRAME.match(SGR.sub("", row))]
    assert bars, shown
    for i in bars:
        head = coloured[i].split("/")[0]
        assert red_after("\n".join(coloured[:i]) + "\n" + head) is False, coloured
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    assert text.count("val00") == 1, text
    assert text.count("|ROW-END") == 1, text
    assert "val11|ROW-END" in text, text
    assert frames_in(rows) == [], text


ASKING = (
    "def test_ask():\n"
    "    name = input('Your name: ')\n"
    "    print('GOT', repr(name))\n")


@pytest.mark.parametrize("width", SIZES)
def test_what_a_person_types_after_a_prompt_stays(shell, width):
    """While the test waits for what is typed, the cursor stands after its prompt and no frame wipes
    the echo; the screen ends as the test wrote it, the typed answer after its prompt."""
    pane = shell({"tests/test_ask.py": ASKING}, width)
    pane.run("run --serial")

    def after_prompt(screen: str) -> bool:
        x, y = pane.cursor()
        rows = screen.split("\n")
        return y < len(rows) and rows[y].rstrip() == "Your name:" and x == len("Your name: ")

    pane.wait_until(after_prompt, "the cursor after the prompt", timeout=15)
    pane.keys("-l", "alice")
    pane.wait_for("Your name: alice")
    time.sleep(0.5)  # several frames of the bar would have been drawn meanwhile
    assert "Your name: alice" in pane.screen(), pane.screen()
    pane.keys("Enter")
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    assert [row for row in rows if "Your name" in row] == ["Your name: alice"], text
    answered = rows.index("Your name: alice")
    assert rows[answered + 1] == "GOT 'alice'", text
    assert frames_in(rows) == [], text


# The first test leaves its line unended while it sleeps, as Ctrl-Z comes.
SLOW = ("import time\n\n"
        "def test_slow_a0():\n    print('part-', end='', flush=True)\n    time.sleep(0.8)\n    print('end')\n\n"
        + "".join(f"def test_slow_a{i}():\n    time.sleep(0.4)\n\n" for i in range(1, 8)))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("width", SIZES)
def test_ctrl_z_leaves_no_frame(shell, width, mode):
    """Ctrl-Z stops the run with the bar cleared and the unended line left once where it stood, and
    `fg` draws the bar again until the run ends."""
    pane = shell({"tests/test_slow.py": SLOW}, width)
    pane.run(f"run {mode}")
    pane.wait_until(lambda s: frames_in(s.split("\n")) and "part-" in s, "the bar under the unended line")
    pane.keys("C-z")
    stopped = pane.wait_for("Stopped")
    assert frames_in(pane.history()) == [], stopped
    assert [row for row in pane.history() if "part-" in row] == ["part-"], stopped
    pane.keys("-l", "fg")
    pane.keys("Enter")
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    assert "8 passed" in text, text
    assert frames_in(rows) == [], text
    assert text.count("part-") == 1 and "end" in rows, text
