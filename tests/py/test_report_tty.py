"""The terminal reporter through a pseudo-terminal: the bar while tests run, the final screen and
nothing of the bar left behind."""

from __future__ import annotations

import fcntl
import os
import pty
import re
import struct
import subprocess
import sys
import termios
from pathlib import Path

from pty_read import read_terminal

VORNALE = Path(sys.executable).parent / "vornale"
SGR = re.compile(r"\x1b\[[0-9;]*m")


def run_on_pty(args: list[str], cwd: Path, env: dict[str, str] | None = None, timeout: float = 60,
               columns: int | None = None) -> tuple[int, bytes]:
    """Runs vornale with all three standard streams on one pseudo-terminal (`columns` wide when
    given); returns the raw bytes."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_", "NO_COLOR", "CLICOLOR"))}
    full_env.update({"TERM": "xterm", "COLUMNS": str(columns or 100)})
    full_env.update(env or {})
    master, slave = pty.openpty()
    if columns:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    proc = subprocess.Popen([str(VORNALE), *args], cwd=cwd, env=full_env, stdin=slave, stdout=slave, stderr=slave,
                            close_fds=True)
    os.close(slave)
    shown = bytearray()
    read_terminal(master, shown, timeout, idle=lambda: proc.poll() is not None)
    status = proc.wait(timeout=5)
    os.close(master)
    return status, bytes(shown)


def final_screen(raw: bytes) -> list[str]:
    """The lines a terminal shows at the end: carriage returns, erase-line and colours applied."""
    text = SGR.sub("", raw.decode("utf-8", "replace")).replace("\r\n", "\n")
    lines: list[str] = []
    for line in text.split("\n"):
        current = ""
        for piece in re.split(r"(\r|\x1b\[K)", line):
            if piece == "\r":
                current = ""  # the cursor returns to the line start; what follows overwrites
            elif piece == "\x1b[K":
                pass
            else:
                current += piece
        lines.append(current)
    return lines


BAR = re.compile(r"^  \d+/\d+  ")


def test_bar_while_running_then_gone(project):
    root = project("report_slow")
    status, raw = run_on_pty(["run", "--serial", "--color", "always"], root)
    assert status == 1, raw
    text = raw.decode("utf-8", "replace")
    # While the slow test runs the bar is drawn with the spinner and the running test's name.
    assert re.search(r"\r\x1b\[K  1/3  \x1b\[36m[⣾⣷⣯⣟⡿⢿⣻⣽]\x1b\[0m  test_slow_one", text), text
    screen = final_screen(raw)
    assert not any(BAR.match(line) for line in screen), screen
    assert screen[0] == "collected 3 items"
    joined = "\n".join(screen)
    assert " FAIL   test_fails" in joined
    assert "  1 failed · 2 passed" in joined


def test_never_colour_has_no_escapes_and_no_spinner(project):
    root = project("report_slow")
    status, raw = run_on_pty(["run", "--serial", "--color", "never"], root)
    assert status == 1
    text = raw.decode("utf-8", "replace")
    assert "\x1b[" not in text.replace("\x1b[K", ""), text
    assert not re.search("[⣾⣷⣯⣟⡿⢿⣻⣽]", text)
    assert re.search(r"\r\x1b\[K  1/3  test_slow_one", text), text


def test_verbose_lines_print_above_the_bar(project):
    root = project("report_slow")
    status, raw = run_on_pty(["run", "--serial", "--color", "never", "-v"], root)
    assert status == 1
    screen = final_screen(raw)
    lines = [line for line in screen if line.startswith((" ✓", " ·", " FAIL"))]
    assert [line.split()[1] for line in lines] == ["test_fast", "test_slow_one", "test_fails"], screen
    assert not any(BAR.match(line) for line in screen), screen


def test_log_line_prints_above_the_bar(project):
    root = project("report_log")
    status, raw = run_on_pty(["run", "--serial", "--color", "never"], root)
    assert status == 0, raw
    text = raw.decode("utf-8", "replace")
    # The bar is cleared, the whole event printed on its own line, and the bar drawn again below.
    assert re.search(r"\r\x1b\[K\S+ \S*ERROR\S* \S*_vornale:\S* hello from the test [^\r\n]*\r\n"
                     r"\r\x1b\[K  0/1  test_logs_while_the_bar_is_up", text), text
    assert "\x1b[31mERROR\x1b[0m" in text, "on a terminal the level is coloured"
    screen = final_screen(raw)
    assert [line for line in screen if "hello from the test" in line][0].endswith("python_module=tests.test_log")
    assert not any(BAR.match(line) for line in screen), screen


def test_auto_colour_follows_the_terminal_and_environment(project):
    root = project("report_slow")
    status, raw = run_on_pty(["run", "--serial"], root)
    assert status == 1
    assert "\x1b[31m\x1b[1m1 failed\x1b[0m" in raw.decode("utf-8", "replace")
    status, raw = run_on_pty(["run", "--serial"], root, env={"NO_COLOR": "1"})
    assert status == 1
    text = raw.decode("utf-8", "replace")
    assert "\x1b[" not in text.replace("\x1b[K", ""), text
    assert "  1 failed · 2 passed" in text


def test_debug_run_uses_the_ci_reporter_on_a_terminal(project):
    root = project("report_mix")
    status, raw = run_on_pty(["debug", "--color", "never", "tests/test_mix.py::test_ok"], root)
    assert status == 0, raw
    screen = final_screen(raw)
    assert screen[:3] == ["collected 1 item", "", "·"], screen
    assert not re.search(rb"\r\x1b\[K  \d+/\d+  ", raw)


def test_flaky_failures_are_not_listed_at_the_end(project):
    root = project("report_flaky")
    status, raw = run_on_pty(["run", "--serial", "--color", "never", "--retries", "1"], root)
    assert status == 0, raw
    screen = final_screen(raw)
    assert not any(line.startswith(" FAIL") for line in screen), screen
    assert "  1 passed · 2 flaky" in screen
    assert not any(BAR.match(line) for line in screen), screen


def test_tb_line_prints_one_record_per_failure(project):
    root = project("report_mix")
    status, raw = run_on_pty(["run", "--serial", "--color", "never", "--tb", "line"], root)
    assert status == 1, raw
    screen = final_screen(raw)
    assert f"FAILED  {root}/tests/test_mix.py::test_bad   :13   assert 3 == 4" in screen, screen
    assert not any("┌" in line for line in screen), "no failure blocks"


def test_lines_fit_narrow_terminals_and_the_tip_counts_assert_lines(tmp_path):
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    name = "test_" + "a_rather_long_descriptive_name_" * 2
    (root / "tests" / "test_wide.py").write_text(
        "import vornale as vor\n\n\n"
        f"@vor.mark.parametrize(n=[1, 2, 3])\ndef {name}(n):\n    assert n\n\n\n"
        f"def {name}x():\n    assert 1\n\n\n"
        f"@vor.mark.skip(reason='{'because ' * 15}')\ndef {name}skipped():\n    pass\n\n\n"
        f"def {name}fails():\n    assert 1 == 2\n")
    for columns in (60, 80):
        status, raw = run_on_pty(["run", "--serial", "--color", "always", "-v"], root, columns=columns)
        assert status == 1, raw
        screen = [SGR.sub("", line) for line in final_screen(raw)]
        lines = [line for line in screen if line.startswith((" ✓", " ·", " FAIL", " SKIP"))]
        assert len(lines) == 6, screen
        too_wide = [line for line in lines if len(line) >= columns]
        assert not too_wide, too_wide
        assert any(line.endswith("…") for line in lines if line.startswith(" SKIP")), lines
        # Three cases of one assert line and one other line: two lines, whatever ran through them.
        tip = [line for line in screen if line.startswith("  tip")]
        assert tip == ["  tip   2 assertions without messages:"], screen


def columns_of(text: str) -> int:
    """Terminal columns of a text: two for wide characters, none for combining marks."""
    import unicodedata
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def test_the_name_column_counts_terminal_columns(tmp_path):
    # A name of wide characters is sized, cut and padded by the columns it takes, not its bytes, so
    # the durations after every name start in one column.
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    wide = "test_" + "日本語" * 12
    (root / "tests" / "test_names.py").write_text(
        f"def test_ab():\n    pass\n\n\ndef {wide}():\n    pass\n\n\ndef test_fails():\n    assert 1 == 2\n",
        encoding="utf-8")
    status, raw = run_on_pty(["run", "--serial", "--color", "never", "-v"], root, columns=120)
    assert status == 1, raw
    lines = [line for line in final_screen(raw) if line.startswith((" ✓", " ·", " FAIL"))]
    assert len(lines) == 3, lines
    starts = {columns_of(line[:re.search(r"\d+\.\dms", line).start()]) for line in lines}
    assert len(starts) == 1, lines
    # The widest name (41 characters, 77 columns) is cut to the widest column, 70.
    assert starts == {8 + 70 + 1}, lines
    assert any(line.split()[1].endswith("...") and columns_of(line.split()[1]) <= 70 for line in lines), lines
