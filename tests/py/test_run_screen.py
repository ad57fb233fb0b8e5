"""The run's screen as a person meets it at a real terminal (a tmux pane, its scrollback included, an
interactive shell with job control): a line a test has not ended yet is drawn once whatever it holds,
a colour a test leaves on never reaches the bar or the run's report, what a person types after a
prompt (standard input's or the terminal's own, as getpass reads it) stays where they typed it, and
Ctrl-Z leaves no frame of the bar behind."""

from __future__ import annotations

import json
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
        self.root = cwd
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

    pane.wait_until(after_prompt, "the cursor after the prompt", timeout=40)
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


def colours_after(text: str) -> tuple[str | None, str | None]:
    """The foreground and background colours text written with these sequences leaves on, None for
    the terminal's own."""
    fg = bg = None
    for match in SGR.finditer(text):
        for param in (match.group(1) or "0").split(";"):
            if param in ("", "0"):
                fg = bg = None
            elif param == "39":
                fg = None
            elif param == "49":
                bg = None
            elif len(param) == 2 and param[0] in "39":
                fg = param
            elif len(param) == 2 and param[0] == "4":
                bg = param
    return fg, bg


# Each ends a line with a colour still on, then sleeps under the bar before its next line.
LEFT_ON = {
    "foreground": ("print('\\x1b[31mred text')", "red text", ("31", None)),
    "background": ("sys.stdout.write('\\x1b[41mX\\n'); sys.stdout.flush()", "X", (None, "41")),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", LEFT_ON)
def test_a_colour_an_ended_line_leaves_on_stays_the_tests(shell, case, mode):
    """The bar's frames and the run's report are drawn in the terminal's own colours, whatever a test
    left on; the test's next line is still in its colour, as at a terminal of its own."""
    line, shown_text, colours = LEFT_ON[case]
    project = ("import sys, time\n\n"
               f"def test_left_on():\n    {line}\n    time.sleep(1.5)\n    print('NEXT-LINE')\n\n"
               "def test_other():\n    time.sleep(0.3)\n")
    pane = shell({"tests/test_left_on.py": project}, 80)
    pane.run(f"run {mode}")
    pane.wait_until(lambda s: shown_text in s and frames_in(s.split("\n")), "the bar under the coloured line")
    coloured = pane.coloured_screen()
    bars = [i for i, row in enumerate(coloured) if FRAME.match(SGR.sub("", row))]
    assert bars, coloured
    for i in bars:
        before = "\n".join(coloured[:i]) + "\n"
        assert colours_after(before + coloured[i].split("/")[0]) == (None, None), coloured
        assert colours_after(before + coloured[i])[1] is None, coloured
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    assert frames_in(rows) == [], text
    coloured = pane.coloured_screen()
    plain = [SGR.sub("", row) for row in coloured]
    at = plain.index("NEXT-LINE")
    assert colours_after("\n".join(coloured[:at + 1])) == colours, coloured
    # The report's first row (its rule) and the summary start in the terminal's own colours.
    rule = next(i for i, row in enumerate(plain) if row.startswith("\u2550"))
    assert colours_after("\n".join(coloured[:rule]) + "\n" + coloured[rule].split("\u2550")[0]) == (None, None), coloured
    summary = next(i for i, row in enumerate(plain) if "passed" in row)
    assert colours_after("\n".join(coloured[:summary]) + "\n" + coloured[summary].split("2 passed")[0])[1] is None, coloured


# getpass reads the terminal itself (/dev/tty), and writes its prompt there, not through the run's
# output; the first test leaves a line unended above the bar. What goes through the run's output and
# what a test writes to the terminal itself keep no order between them (the relay copies the one as
# it comes), so the prompt comes a moment after the line before it has ended.
SECRET = (
    "import getpass, time\n\n"
    "def test_first():\n    print('part-', end='', flush=True)\n    time.sleep(0.6)\n    print('end')\n\n"
    "def test_secret():\n"
    "    time.sleep(0.5)\n"
    "    secret = getpass.getpass('Secret: ')\n"
    "    print('GOT', repr(secret))\n")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("width", SIZES)
def test_a_prompt_on_the_terminal_itself_stays(shell, width, mode):
    """A test reading the terminal itself is seen waiting as one reading standard input, in one
    process or on a worker: the bar steps aside, its prompt stays with the cursor after it, and the run
    goes on once the answer is typed."""
    pane = shell({"tests/test_secret.py": SECRET}, width)
    pane.run("run --serial" if mode == "--serial" else f"run {mode} tests/test_secret.py::test_secret")

    def after_prompt(screen: str) -> bool:
        x, y = pane.cursor()
        rows = screen.split("\n")
        return y < len(rows) and rows[y].rstrip() == "Secret:" and x == len("Secret: ")

    pane.wait_until(after_prompt, "the cursor after the prompt", timeout=40)
    time.sleep(0.5)  # several frames of the bar would have been drawn meanwhile
    assert after_prompt(pane.screen()), pane.screen()
    assert frames_in(pane.screen().split("\n")) == [], pane.screen()
    pane.keys("-l", "hunter2")
    pane.keys("Enter")
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    assert [row for row in rows if "Secret" in row] == ["Secret:"], text
    assert rows[rows.index("Secret:") + 1] == "GOT 'hunter2'", text
    assert "hunter2" not in text.replace("GOT 'hunter2'", ""), text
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


@pytest.mark.parametrize("mode", MODES)
def test_ctrl_z_counts_toward_no_time_out(shell, mode):
    """The time a run stands stopped after Ctrl-Z is none of its tests' time: a test of moments under a
    one-second time-out still passes after a pause of several seconds, and its duration leaves the
    pause out."""
    pane = shell({"tests/test_slow.py": SLOW}, 80)
    pane.run(f"run {mode} --timeout 1 --json r.json")
    pane.wait_until(lambda s: "part-" in s, "the first test under way")
    pane.keys("C-z")
    pane.wait_for("Stopped")
    time.sleep(3)
    pane.keys("-l", "fg")
    pane.keys("Enter")
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    assert "8 passed" in text and "exceeded" not in text, text
    report = json.loads((pane.root / "r.json").read_text())
    assert max(t["duration"] for t in report["results"]["tests"]) < 2000, report


# A line a test leaves unended over an escape string: a window title set before its text, a hyperlink
# around it. The string's payload is long, and nothing of it is drawn.
ESCAPE_STRINGS = {
    "window title": "'\\x1b]2;' + 'T' * 150 + '\\x07working'",
    "hyperlink": "'\\x1b]8;;https://example.org/' + 'p' * 150 + '\\x1b\\\\working\\x1b]8;;\\x1b\\\\'",
}


def project_before(body: str) -> str:
    """A test module whose first test prints a line, then `body`'s test, then a short one."""
    return ("import subprocess, sys, time\n\n"
            "def test_first():\n    print('BEFORE-LINE')\n\n"
            f"def test_second():\n{body}\n"
            "def test_third():\n    time.sleep(0.3)\n")


def rows_kept(rows: list[str], command: str) -> None:
    """The typed command and what the first test printed are still there, once, above the rest."""
    text = "\n".join(rows)
    assert [row for row in rows if row.endswith(command)] == [f"$ vornale {command}"], text
    assert rows.count("BEFORE-LINE") == 1, text
    assert rows.index(f"$ vornale {command}") < rows.index("BEFORE-LINE"), text


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("width", SIZES)
@pytest.mark.parametrize("case", ESCAPE_STRINGS)
def test_an_unended_line_over_an_escape_string_keeps_the_lines_above(shell, case, width, mode):
    """Only what is drawn counts for the row's cut, and the string is never split: a half string would
    take the line's end for its own, and every later clear would climb a row into the lines above."""
    body = (f"    sys.stdout.write({ESCAPE_STRINGS[case]})\n    sys.stdout.flush()\n"
            "    time.sleep(1.5)\n    print(' DONE-LINE')\n")
    pane = shell({"tests/test_escape.py": project_before(body)}, width)
    command = f"run {mode}"
    pane.run(command)
    pane.wait_until(lambda s: "working" in s and frames_in(s.split("\n")), "the bar under the unended line")
    time.sleep(0.6)  # several frames of the bar
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    rows_kept(rows, command)
    assert rows.count("working DONE-LINE") == 1, text
    assert rows.index("BEFORE-LINE") < rows.index("working DONE-LINE"), text
    assert frames_in(rows) == [], text
    assert "TTT" not in text and "ppp" not in text, text


# A progress library's nested loops: the inner bar is drawn a row below the outer one, and the cursor
# goes back up to the outer row, which stays unended until the outer loop is done; the inner bar
# clears its row when its loop ends.
NESTED = (
    "    out = sys.stdout\n"
    "    for i in range(3):\n"
    "        out.write(f'\\r outer {i}/3'); out.flush()\n"
    "        for j in range(4):\n"
    "            out.write(f'\\n\\r  inner {j}/4\\x1b[A'); out.flush()\n"
    "            time.sleep(0.15)\n"
    "        out.write('\\n\\r\\x1b[K\\x1b[A'); out.flush()\n"
    "    out.write('\\r outer 3/3\\n'); out.flush()\n")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("width", SIZES)
def test_nested_progress_bars_keep_the_lines_above(shell, width, mode):
    """The line that moves the cursor is written through as the test wrote it, never redrawn: a redraw
    would move the cursor up once more at every frame."""
    pane = shell({"tests/test_nested.py": project_before(NESTED)}, width)
    command = f"run {mode}"
    pane.run(command)
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    rows_kept(rows, command)
    assert rows.index("BEFORE-LINE") < rows.index(" outer 3/3"), text
    assert [row for row in rows if "outer" in row] == [" outer 3/3"], text
    assert [row for row in rows if "inner" in row] == [], text
    assert frames_in(rows) == [], text


# A prompt from a process the test's process starts in turn: a shell's command on standard input, and
# a shell asking on the terminal itself as ssh and sudo do (on a worker, a grandchild of the run).
GRANDCHILD_PROMPTS = {
    "--serial": ("\"printf 'Your name: '; head -n 1 | sed 's/^/GOT /'\", shell=True", "Your name: "),
    "-n 2": ("['sh', '-c', \"printf 'Passphrase: ' > /dev/tty; read z < /dev/tty; echo GOT $z\"]", "Passphrase: "),
}


@pytest.mark.parametrize("width", SIZES)
@pytest.mark.parametrize("mode", MODES)
def test_a_prompt_from_a_grandchild_stays(shell, mode, width):
    """A terminal read is looked for in every process below the run: the bar steps aside for it, the
    prompt and what is typed after it stay once where they were typed."""
    command_line, prompt = GRANDCHILD_PROMPTS[mode]
    body = f"    time.sleep(0.5)\n    subprocess.run({command_line})\n"
    pane = shell({"tests/test_grandchild.py": project_before(body)}, width)
    command = f"run {mode}"
    pane.run(command)

    def after_prompt(screen: str) -> bool:
        x, y = pane.cursor()
        rows = screen.split("\n")
        return y < len(rows) and rows[y].rstrip() == prompt.rstrip() and x == len(prompt)

    pane.wait_until(after_prompt, "the cursor after the prompt", timeout=40)
    time.sleep(0.5)  # several frames of the bar would have been drawn meanwhile
    assert after_prompt(pane.screen()), pane.screen()
    assert frames_in(pane.screen().split("\n")) == [], pane.screen()
    pane.keys("-l", "alice")
    pane.wait_for(prompt + "alice")
    time.sleep(0.5)
    assert prompt + "alice" in pane.screen(), pane.screen()
    pane.keys("Enter")
    rows = pane.wait_end()
    text = "\n".join(rows)
    assert "END-0" in rows, text
    rows_kept(rows, command)
    assert [row for row in rows if prompt.strip() in row] == [prompt + "alice"], text
    assert rows[rows.index(prompt + "alice") + 1] == "GOT alice", text
    assert frames_in(rows) == [], text
