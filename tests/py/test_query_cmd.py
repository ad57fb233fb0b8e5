"""`vornale query` and `vornale fixtures` end to end: standard output, standard error and exit status."""

from __future__ import annotations

import json
import os
import pty
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from pty_read import read_terminal

VORNALE = Path(sys.executable).parent / "vornale"

DEPRECATION = ("Warning: 'vornale fixtures' is deprecated and will be removed in a future release. "
               "Use 'vornale query fixtures' instead.\n")


@pytest.fixture
def basic(project):
    return project("querycmd_basic").resolve()


def listing(root: Path, *names: str) -> str:
    return "".join(f"{root}/tests/{name}\n" for name in names)


def test_listings_and_errors(basic, cli):
    run_vornale = cli
    r = basic
    a, b = f"{r}/tests/test_a.py", f"{r}/tests/test_b.py"
    card = (f"─── {a}::test_ab ───\n\n"
            f"  source:       {a}\n"
            "  mark:\n"
            "    - slow\n"
            "    - db\n"
            "  async:        false\n"
            "\n"
            "def test_ab():\n"
            "    assert 1\n")
    cases = [
        # (arguments, stdout, stderr, status)
        (["query", "tests"],
         listing(r, "test_a.py::test_ab", "test_a.py::test_a", "test_a.py::TestLogin::test_ok",
                 "test_b.py::test_uses_db", "test_b.py::test_param"), "", 0),
        (["query", "marks"], "Zeta\ndb\nslow\n", "", 0),
        (["query", "marks", "--count"], "3 marks\n", "", 0),
        (["query", "tests", "-E", "name(nomatch)", "--count"], "0 tests\n", "", 0),
        (["query", "tests", "-E", "mark(slow)", "--count"], "1 tests\n", "", 0),
        (["query", "tests", "--jsonl", "-E", "mark(db)"],
         f'{{"async":"false","mark":"slow,db","name":"{a}::test_ab","source":"{a}"}}\n', "", 0),
        (["query", "tests", "--jsonl", "-E", "name(nomatch)"], "", "", 0),
        (["query", "tests", "-E", "name(nomatch)"], "no results\n", "", 0),
        (["query", "tests", "-E", "async()"], listing(r, "test_a.py::TestLogin::test_ok"), "", 0),
        (["query", "tests", "--detail", "test_a", "--color", "never"], card, "", 0),
        (["query", "tests", "--detail", "test_a", "--count", "--jsonl"], card, "", 0),
        (["query", "tests", "--detail", "nomatch"], "", "error: no tests matching 'nomatch'\n", 4),
        (["query", "marks", "--detail", "nomatch"], "", "error: no marks matching 'nomatch'\n", 4),
        (["query", "tests", "-E", "used_in(x)"], "",
         "error: predicate 'used_in' is not valid for resource 'tests'\n", 4),
        (["query", "marks", "-E", "mark(x)"], "", "error: predicate 'mark' is not valid for resource 'marks'\n", 4),
        (["query", "tests", "-E", ""], "", "error: empty expression\n", 4),
        (["query", "tests", "-E", "name('abc"], "", "error: unterminated string literal\n", 4),
        (["query", "tests", "--tree"], "", "error: --tree is only valid for the 'fixtures' resource\n", 4),
        (["query", "marks", "--tree", "--count"], "", "error: --tree is only valid for the 'fixtures' resource\n", 4),
        (["query", "plugins"], "no results\n", "", 0),
        (["query", "plugins", "--count"], "0 plugins\n", "", 0),
        (["query", "tests", str(r / "tests" / "test_b.py")],
         listing(r, "test_b.py::test_uses_db", "test_b.py::test_param"), "", 0),
    ]
    for args, out, err, status in cases:
        got = run_vornale(*args, cwd=r)
        assert (got.stdout, got.stderr, got.returncode) == (out, err, status), args


def test_detail_takes_node_ids_as_run_does(basic, cli):
    """A node id names its test exactly, its file relative to the working directory or the root:
    test_a is never shown for test_ab, which comes first and starts with it."""
    r = basic
    a = f"{r}/tests/test_a.py"
    cases = [
        # (working directory, node id, shown test or None for no match)
        (r, "tests/test_a.py::test_a", "test_a"),
        (r, "tests/test_a.py::test_ab", "test_ab"),
        (r, "./tests/../tests/test_a.py::test_a", "test_a"),
        (r / "tests", "test_a.py::test_a", "test_a"),
        (r / "tests", "tests/test_a.py::test_a", "test_a"),  # from the root
        (r, f"{a}::test_a", "test_a"),
        (r, "tests/test_a.py::TestLogin::test_ok", "TestLogin::test_ok"),
        (r, "tests/test_b.py::test_par", None),  # the start of a name is no match
        (r, "tests/test_b.py::test_param[2-x]", "test_param"),
        (r, "tests/test_a.py::test", None),
        (r, "tests/test_zzz.py::test_a", None),
        # A class's test by its name alone is no node id: the first name that contains it.
        (r, "TestLogin::test_ok", "TestLogin::test_ok"),
        (r / "tests", "TestLogin::test_ok", "TestLogin::test_ok"),
        (r, "TestLogin::test_nothing", None),
    ]
    for cwd, node_id, shown in cases:
        got = cli("query", "tests", "--detail", node_id, "--color", "never", cwd=cwd)
        if shown is None:
            assert (got.stdout, got.stderr, got.returncode) == (
                "", f"error: no tests matching '{node_id}'\n", 4), node_id
            continue
        assert got.returncode == 0, (node_id, got.stderr)
        title = got.stdout.splitlines()[0]
        assert title.endswith(f"::{shown} ───"), (node_id, title)
        assert f"/tests/test_{'b' if 'test_b' in node_id else 'a'}.py::" in title


def test_python_data(basic, cli):
    run_vornale = cli
    r = basic
    b = f"{r}/tests/test_b.py"
    conftest = f"{r}/tests/conftest.py"
    # The project's broken test module: every answer that had to import it says so, and ends as a run
    # with a collection error does.
    unread = (f"collection error in {r}/tests/test_bad.py:\nSyntaxError: invalid syntax (test_bad.py, line 1)\n\n"
              "1 file could not be read; what it defines is not in the answer\n")
    cases = [
        (["query", "fixtures"], "tmp_dir\ndb\nunused\n", unread, 3),
        (["query", "fixtures", "--count"], "3 fixtures\n", unread, 3),
        (["query", "fixtures", "-E", "shared()"], "unused\n", unread, 3),
        (["query", "fixtures", "-E", "name(db) or name(zz)", "--jsonl"],
         '{"async":"false","autouse":"false","description":"The database, with a comma.","name":"db",'
         f'"scope":"test","shared":"false","source":"{conftest}","type":"int","uses":""}}\n', unread, 3),
        (["query", "fixtures", "--detail", "db"],
         "─── db ───\n\n"
         "  description:  The database, with a comma.\n"
         f"  source:       {conftest}\n"
         "  shared:       false\n"
         "  autouse:      false\n"
         "  async:        false\n"
         "\n"
         "def db() -> int:\n"
         '    """The database, with a comma."""\n'
         "    return 1\n", "", 0),
        (["query", "fixtures", "-E", "uses(db)"], "no results\n", unread, 3),
        # "uses" comes from the session only when the expression asks for it; parametrized tests
        # count at function level.
        (["query", "tests", "-E", "uses(db)"],
         listing(r, "test_a.py::TestLogin::test_ok", "test_b.py::test_uses_db", "test_b.py::test_param"), unread, 3),
        (["query", "tests", "-E", "uses(db) and name(param)", "--jsonl"],
         f'{{"async":"false","mark":"","name":"{b}::test_param","source":"{b}","uses":"db"}}\n', unread, 3),
        (["query", "tests", "-E", "name(param)", "--jsonl"],
         f'{{"async":"false","mark":"","name":"{b}::test_param","source":"{b}"}}\n', "", 0),
        (["query", "fixtures", "--tree"],
         f"built-in\n└── tmp_dir [test] -> TempDir\n{conftest}\n├── db [test] -> int\n└── unused [task] -> str (shared)\n",
         unread, 3),
        (["fixtures"], "tmp_dir\ndb\nunused\n", DEPRECATION + unread, 3),
        (["query", "fixtures", "-E", "used_in(x)"], "",
         "error: predicate 'used_in' is not valid for resource 'fixtures'\n", 4),
        (["query", "plugins", "-E", "mark(x)"], "", "error: predicate 'mark' is not valid for resource 'plugins'\n", 4),
    ]
    for args, out, err, status in cases:
        got = run_vornale(*args, cwd=r)
        assert (got.stdout, got.stderr, got.returncode) == (out, err, status), args


def test_unparsable_expression_still_opens_the_session(basic, cli):
    run_vornale = cli
    got = run_vornale("query", "tests", "-E", "name(", cwd=basic, env={"SPDLOG_LEVEL": "warn"})
    assert got.returncode == 4
    assert "DSL parse failed, assuming Python needed" in got.stderr
    assert got.stderr.endswith("error: parse error: expected a value or ')' but the expression ended\n")
    quiet = run_vornale("query", "tests", "-E", "name(x)", cwd=basic, env={"SPDLOG_LEVEL": "warn"})
    assert "DSL parse failed" not in quiet.stderr


def test_odd_python_answers(project, cli):
    run_vornale = cli
    root = project("querycmd_patched").resolve()
    cases = [
        ("tree-error", ["query", "fixtures", "--tree"], "", "error: boom\n", 1),
        ("tree-error-later", ["query", "fixtures", "--tree"], "fine\nerror: later\n", "", 0),
        ("tree-short", ["query", "fixtures", "--tree"], "error\n", "", 0),
        ("tree-empty", ["query", "fixtures", "--tree"], "", "", 0),
        ("tree-raises", ["query", "fixtures", "--tree"], "", "Error rendering fixture tree: ValueError: no tree today\n", 1),
        ("tree-not-text", ["query", "fixtures", "--tree"], "",
         "Error rendering fixture tree: TypeError: expected str, got int\n", 1),
        ("fixtures-not-text", ["query", "fixtures"], "",
         "error: TypeError: expected str, got bool\n", 4),
        ("fixtures-str", ["query", "fixtures", "--count"], "", "error: TypeError: expected a sequence of items, got a single str\n", 4),
        ("fixtures-not-text", ["fixtures"], "",
         DEPRECATION + "error: TypeError: expected str, got bool\n", 4),
    ]
    for patch, args, out, err, status in cases:
        got = run_vornale(*args, cwd=root, env={"QUERYCMD_PATCH": patch})
        assert (got.stdout, got.stderr, got.returncode) == (out, err, status), (patch, args)


def run_on_terminal(args: list[str], cwd: Path) -> tuple[str, int]:
    """Runs vornale with its standard output on a pseudo-terminal; returns that output and the status."""
    master, slave = pty.openpty()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "NO_COLOR", "CLICOLOR"))}
    env["TERM"] = "xterm"
    proc = subprocess.Popen([str(VORNALE), *args], cwd=cwd, stdout=slave, stderr=subprocess.DEVNULL, env=env)
    os.close(slave)
    shown = bytearray()
    read_terminal(master, shown)
    os.close(master)
    return shown.decode().replace("\r\n", "\n"), proc.wait(timeout=60)


def test_terminal_gets_columns_with_a_footer(basic):
    assert run_on_terminal(["query", "marks"], basic) == ("Zeta\ndb\nslow\n\n3 results\n", 0)
    assert run_on_terminal(["query", "marks", "-E", "name(slow)"], basic) == ("slow\n\n1 result\n", 0)
    assert run_on_terminal(["query", "marks", "-E", "name(zz)"], basic) == ("no results\n", 0)
    # On a terminal colour is on by default: the card is styled.
    card, status = run_on_terminal(["query", "marks", "--detail", "slow"], basic)
    assert status == 0 and card.startswith("\x1b[2m───\x1b[0m \x1b[36m\x1b[1mslow\x1b[0m")


FAKE_FZF = """#!/bin/sh
printf '%s\\0' "$@" > "$FAKE_FZF_DIR/argv"
cat > "$FAKE_FZF_DIR/stdin"
if [ -n "$FAKE_FZF_INTERRUPT" ]; then
    # What Ctrl-C at the terminal does: the interrupt reaches the picker's parent too.
    kill -INT "$PPID"
    sleep 0.2
fi
exit "${FAKE_FZF_STATUS:-0}"
"""


EDIT_BINDING = "--bind=ctrl-e:execute(sh -c " + (
    "'f=$1; l=$2; ed=$EDITOR; [ -n \"$ed\" ] || ed=$VISUAL; "
    "if [ -z \"$f\" ]; then echo \"vornale: this entry has no source file to edit\"; "
    "elif [ -z \"$ed\" ]; then echo \"vornale: no editor is set: set EDITOR to one - for example EDITOR=vim\"; "
    "else eval \"set -- $ed\" && \"$@\" \"+$l\" \"$f\"; s=$?; [ $s -eq 0 ] && exit 0; "
    "echo \"vornale: the editor '\\''$ed'\\'' ended with status $s\"; fi; "
    "printf \"press Enter to return to the picker \"; read r'") + " vornale-edit {2} {3})"


@pytest.fixture
def fake_fzf(tmp_path):
    bin_dir = tmp_path / "fake-bin"
    bin_dir.mkdir()
    script = bin_dir / "fzf"
    script.write_text(FAKE_FZF)
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return bin_dir


def test_picker(basic, fake_fzf, cli):
    run_vornale = cli
    r = basic
    env = {"PATH": f"{fake_fzf}:{os.environ['PATH']}", "FAKE_FZF_DIR": str(fake_fzf), "FAKE_FZF_STATUS": "130"}
    got = run_vornale("query", "tests", "--fzf", "--count", cwd=r, env=env)
    assert (got.stdout, got.stderr, got.returncode) == ("", "", 0)
    argv = (fake_fzf / "argv").read_text().split("\0")[:-1]
    # The picker's commands run this very interpreter's vornale, never another one on PATH.
    self_cmd = f"'{sys.executable}' -m vornale"
    assert argv == [
        "--ansi", "--delimiter=\t", "--with-nth=1",
        f"--preview={self_cmd} query tests --detail {{1}} --color always",
        "--preview-window=right:50%:wrap",
        "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null || echo -n {1} | pbcopy 2>/dev/null)",
        EDIT_BINDING,
        "--multi", f"--bind=enter:become({self_cmd} run {{+1}})", f"--bind=ctrl-r:become({self_cmd} debug {{1}})",
        "--header=TAB select │ ENTER run │ ^R debug │ ^Y copy │ ^E edit",
    ]
    # Each line: the name shown, then the hidden file and line of its definition that ^E opens.
    a, b = f"{r}/tests/test_a.py", f"{r}/tests/test_b.py"
    assert (fake_fzf / "stdin").read_text() == (
        f"{a}::test_ab\t{a}\t6\n{a}::test_a\t{a}\t9\n{a}::TestLogin::test_ok\t{a}\t13\n"
        f"{b}::test_uses_db\t{b}\t4\n{b}::test_param\t{b}\t9\n")

    got = run_vornale("query", "fixtures", "--fzf", "-E", "not name(tmp_dir)", cwd=r, env=env)
    assert (got.stdout, got.stderr, got.returncode) == ("", "", 0)
    argv = (fake_fzf / "argv").read_text().split("\0")[:-1]
    # The preview keeps the query's expression, so it looks at the entries the picker lists.
    assert argv[3] == f"--preview={self_cmd} query fixtures -E 'not name(tmp_dir)' --detail {{1}} --color always"
    assert argv[7:] == [f"--bind=enter:execute({self_cmd} query fixtures --tree)", "--header=ENTER tree │ ^Y copy │ ^E edit"]
    conftest = f"{r}/tests/conftest.py"
    assert (fake_fzf / "stdin").read_text() == f"db\t{conftest}\t5\nunused\t{conftest}\t11\n"

    got = run_vornale("query", "marks", "--fzf", cwd=r, env=env)
    assert got.returncode == 0
    # Leaving the picker with Ctrl-C is no failure of the command.
    got = run_vornale("query", "marks", "--fzf", cwd=r, env={**env, "FAKE_FZF_INTERRUPT": "1"})
    assert (got.stdout, got.stderr, got.returncode) == ("", "", 0)
    assert (fake_fzf / "argv").read_text().split("\0")[:-1][7:] == ["--header=^Y copy │ ^E edit"]

    (fake_fzf / "argv").unlink()
    cases = [
        (["query", "tests", "--fzf", "-E", "name(zzz)"], "error: no results to display\n", 1),
        (["query", "tests", "--fzf", "-E", "bogus(x)"], "error: predicate 'bogus' is not valid for resource 'tests'\n", 1),
        (["query", "plugins", "--fzf"], "error: no results to display\n", 1),
    ]
    for args, err, status in cases:
        got = run_vornale(*args, cwd=r, env=env)
        assert (got.stdout, got.stderr, got.returncode) == ("", err, status), args
    assert not (fake_fzf / "argv").exists()


def test_picker_missing_or_unstartable(basic, tmp_path, cli):
    run_vornale = cli
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    got = run_vornale("query", "tests", "--fzf", cwd=basic, env={"PATH": str(empty)})
    assert (got.stdout, got.stderr, got.returncode) == ("", "error: fzf not found. Install fzf to use --fzf.\n", 1)
    (empty / "fzf").write_text("not a program")
    (empty / "fzf").chmod(0o644)
    got = run_vornale("query", "tests", "--fzf", cwd=basic, env={"PATH": str(empty)})
    assert (got.stdout, got.stderr, got.returncode) == (
        "", "error: failed to spawn fzf: Permission denied (os error 13)\n", 1)


def drive_picker(args: list[str], cwd: Path, wait_for: bytes, deadline: float = 30.0) -> tuple[bytes, int]:
    """Runs vornale on a pseudo-terminal that is its controlling terminal (the real fzf reads keys from
    /dev/tty), waits until `wait_for` shows on the screen, presses Escape and returns the screen bytes
    and the exit status."""
    import fcntl
    import struct
    import termios

    env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "NO_COLOR", "CLICOLOR", "FZF_"))}
    env.update({"TERM": "xterm", "PATH": f"{VORNALE.parent}:{os.environ['PATH']}", "COLUMNS": "160", "LINES": "30"})
    master, slave = pty.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 160, 0, 0))
    # The child starts a session of its own and takes the terminal as its controlling one before
    # running vornale (without forking this possibly threaded process).
    take_tty = "import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); os.execv(sys.argv[1], sys.argv[1:])"
    proc = subprocess.Popen([sys.executable, "-c", take_tty, str(VORNALE), *args], cwd=cwd, env=env, stdin=slave,
                            stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    screen = bytearray()
    escaped = False

    def escape_once_shown() -> bool:
        nonlocal escaped
        if not escaped and wait_for in screen:
            os.write(master, b"\x1b")
            escaped = True
        return False

    if not read_terminal(master, screen, deadline, idle=escape_once_shown, poll=0.1):
        proc.kill()
    status = proc.wait(timeout=30)
    os.close(master)
    return bytes(screen), status


@pytest.mark.skipif(shutil.which("fzf") is None, reason="fzf is not installed")
def test_real_fzf_accepts_the_arguments_and_previews_the_card(basic):
    # The preview runs `vornale query marks --detail slow --color always`: its card shows in the pane.
    screen, status = drive_picker(["query", "marks", "--fzf", "-E", "name(slow)"], basic, wait_for=b"used_in")
    assert b"used_in" in screen, screen[-2000:]
    assert b"^Y copy" in screen
    assert status == 0


def test_listings_of_many_files_keep_file_order(tmp_path, cli):
    # Enough source for the parser pool to share the files out; the answer must not depend on it.
    (tmp_path / "pyproject.toml").write_text('[tool.vornale]\nmarkers = ["m0", "m1", "m2"]\n')
    tests = tmp_path / "tests"
    tests.mkdir()
    padding = "# " + "x" * 400 + "\n"
    expected_tests = []
    for n in range(120):
        body = "".join(f"@vor.mark.m{t % 3}\ndef test_{t}():\n    pass\n\n" for t in range(3))
        (tests / f"test_f{n:03}.py").write_text("import vornale as vor\n\n" + padding * 8 + body)
        expected_tests += [f"{tests}/test_f{n:03}.py::test_{t}" for t in range(3)]
    (tests / "test_broken.py").write_text("def test_x(:\n")
    listed = cli("query", "tests", cwd=tmp_path)
    assert (listed.returncode, listed.stdout.split()) == (0, expected_tests)
    assert cli("query", "tests", "--count", cwd=tmp_path).stdout == "360 tests\n"
    marks = cli("query", "marks", "--jsonl", cwd=tmp_path)
    assert marks.returncode == 0
    used_in = {line.split('"name":')[1].split('"')[1]: line.count("test_f") for line in marks.stdout.splitlines()}
    assert used_in == {"m0": 120, "m1": 120, "m2": 120}


def test_detail_excerpt_follows_the_files_line_ends(cli, tmp_path):
    """The source excerpt shows the one definition asked for, whatever ends the file's lines: CPython
    ends a line at LF, CRLF and a lone CR alike."""
    body = ["def test_a():", "    assert 1", "", "def test_b():", "    x = 2", "    assert x == 2", ""]
    for name, end in [("lf", "\n"), ("crlf", "\r\n"), ("cr", "\r")]:
        root = tmp_path / name
        (root / "tests").mkdir(parents=True)
        (root / "pyproject.toml").write_text("[tool.vornale]\n")
        (root / "tests" / "test_ends.py").write_bytes(end.join(body).encode())
        got = cli("query", "tests", "--detail", "tests/test_ends.py::test_b", "--color", "never", cwd=root)
        assert got.returncode == 0, (name, got.stderr)
        assert "def test_b():\n    x = 2\n    assert x == 2\n" in got.stdout, (name, got.stdout)
        assert "test_a" not in got.stdout.split("───", 2)[-1], (name, got.stdout)


def test_a_mark_given_twice_is_listed_twice(tmp_path, cli):
    """The listing shows a test's marks as its decorators give them, repeats included; selection by
    mark and the list of marks count each mark once."""
    root = tmp_path.resolve()
    (root / "pyproject.toml").write_text('[tool.vornale]\nmarkers = ["slow: slow", "Zed: last"]\n')
    (root / "tests").mkdir()
    f = root / "tests" / "test_marks.py"
    f.write_text("import vornale as vor\n\n\n@vor.mark.slow\n@vor.mark.Zed\n@vor.mark.slow\ndef test_twice():\n"
                 "    pass\n\n\ndef test_plain():\n    pass\n")
    cases = [
        (["query", "tests", "--jsonl", "-E", "name(test_twice)"],
         f'{{"async":"false","mark":"slow,Zed,slow","name":"{f}::test_twice","source":"{f}"}}\n'),
        (["query", "tests", "-E", "mark(slow)", "--count"], "1 tests\n"),
        (["query", "tests", "-E", "mark(=Zed) & !mark(=db)"], f"{f}::test_twice\n"),
        (["query", "tests", "-E", "!mark()"], f"{f}::test_plain\n"),
        (["query", "marks", "--jsonl"],
         f'{{"name":"Zed","used_in":"{f}"}}\n{{"name":"slow","used_in":"{f}"}}\n'),
    ]
    for args, out in cases:
        got = cli(*args, cwd=root)
        assert (got.stdout, got.stderr, got.returncode) == (out, "", 0), args
    run = cli("run", "-E", "mark(slow)", cwd=root)
    assert run.returncode == 0 and "1 passed" in run.stdout, run.stdout + run.stderr



# Files whose tests only their import tells, beside a static one: the listing is what a run collects.
IMPORT_TELLS = {
    "pyproject.toml": '[tool.vornale]\nmarkers = ["slow: s"]\n',
    "tests/helper.py": "def slow(fn):\n    import vornale as vor\n    return vor.mark.slow(fn)\n",
    "tests/test_static.py": "import vornale as vor\n\n\n@vor.mark.slow\ndef test_s1():\n    pass\n\n\n"
                            "def test_s2():\n    pass\n",
    "tests/test_made.py": "import helper\nimport vornale as vor\n\nfor n in (1, 2):\n"
                          "    globals()[f'test_made_{n}'] = helper.slow(lambda: None)\n\n\n"
                          "@vor.mark.parametrize(x=[1, 2])\ndef test_cases(x):\n    assert x\n\n\n"
                          "class TestKept:\n    @helper.slow\n    async def test_method(self):\n        pass\n",
    "tests/test_skipping.py": "import helper\nimport vornale as vor\n\nif helper.slow:\n"
                              "    vor.skip('not on this machine')\n\n\ndef test_skipped():\n    pass\n",
    "tests/test_broken.py": "import helper\n\nhelper.missing()\n\n\ndef test_never():\n    pass\n",
}


def test_query_tests_lists_what_a_run_collects_from_files_only_an_import_tells(tmp_path, cli, fake_fzf):
    broken = "tests/test_broken.py"
    for relative, text in IMPORT_TELLS.items():
        if relative != broken:
            (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / relative).write_text(text)
    for expression in (None, "mark(slow)", "async()", "!mark(slow)"):
        selecting = ["-E", expression] if expression else []
        run = cli("run", "--serial", *selecting, "--json", "r.json", cwd=tmp_path)
        assert run.returncode == 0, run.stdout + run.stderr
        ran = {t["name"].split("[")[0] for t in json.loads((tmp_path / "r.json").read_text())["results"]["tests"]}
        listed = cli("query", "tests", *selecting, cwd=tmp_path)
        assert (listed.returncode, listed.stderr) == (0, "")
        assert {os.path.relpath(line, tmp_path) for line in listed.stdout.splitlines()} == ran, expression
        count = cli("query", "tests", *selecting, "--count", cwd=tmp_path)
        assert count.stdout == f"{len(ran)} tests\n"
        if expression is None:
            every_test = ran
    # A file that fails to import is named as the run names it, not left out without a word.
    (tmp_path / broken).write_text(IMPORT_TELLS[broken])
    run = cli("run", "--serial", cwd=tmp_path)
    assert run.returncode == 3, run.stdout + run.stderr
    error = run.stdout[run.stdout.index("collection error in "):].split("\n\n")[0]
    assert "AttributeError" in error
    listed = cli("query", "tests", cwd=tmp_path)
    assert listed.returncode == 3 and listed.stderr.startswith(error + "\n"), listed.stderr
    assert {os.path.relpath(line, tmp_path) for line in listed.stdout.splitlines()} == every_test
    every = cli("query", "tests", "--jsonl", cwd=tmp_path)
    entries = {os.path.relpath(e["name"], tmp_path): (e["mark"], e["async"]) for e in map(json.loads,
                                                                                          every.stdout.splitlines())}
    assert entries == {
        "tests/test_static.py::test_s1": ("slow", "false"), "tests/test_static.py::test_s2": ("", "false"),
        "tests/test_made.py::test_made_1": ("slow", "false"), "tests/test_made.py::test_made_2": ("slow", "false"),
        "tests/test_made.py::test_cases": ("", "false"), "tests/test_made.py::TestKept::test_method": ("slow", "true"),
        "tests/test_skipping.py::test_skipped": ("", "false"),
    }
    # In file order, as the run goes.
    assert [os.path.relpath(e["name"], tmp_path) for e in map(json.loads, every.stdout.splitlines())][:1] == \
        ["tests/test_made.py::test_made_1"]
    marks = cli("query", "marks", "--jsonl", cwd=tmp_path)
    assert {e["name"]: sorted(os.path.relpath(p, tmp_path) for p in e["used_in"].split(","))
            for e in map(json.loads, marks.stdout.splitlines())} == {
        "slow": ["tests/test_made.py", "tests/test_static.py"]}
    # The picker lists the same tests.
    env = {"PATH": f"{fake_fzf}:{os.environ['PATH']}", "FAKE_FZF_DIR": str(fake_fzf), "FAKE_FZF_STATUS": "130"}
    picked = cli("query", "tests", "--fzf", cwd=tmp_path, env=env)
    assert picked.returncode == 0, picked.stderr
    assert {os.path.relpath(line.split("\t")[0], tmp_path)
            for line in (fake_fzf / "stdin").read_text().splitlines()} == set(entries)
