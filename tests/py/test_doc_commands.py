"""Every command line a page of the user's documentation shows, run as written against the page's own
example project: it must run, and select what its comment says. A page that gains a command without a
case here fails the first test, so no command is shown untried."""

from __future__ import annotations

import fcntl
import json
import os
import re
import shlex
import struct
import subprocess
import termios
from pathlib import Path

import pytest
from pty_read import read_terminal

DOCS = Path(__file__).resolve().parents[2]
README = DOCS / "README.md"
GUIDE = DOCS / "docs" / "user" / "coming-from-pytest.md"
COMMAND_BLOCK = re.compile(r"```\n((?:vornale[^\n]*\n)+)```")
# A project's files on a page: a fenced block whose first line names the file.
GUIDE_FILE = re.compile(r"```(?:python|toml)\n# file: (?P<path>\S+)\n(?P<body>.*?)```", re.S)
README_FILE = re.compile(r"```(?:python|toml)\n# (?P<path>[\w./]+)\n(?P<body>.*?)```", re.S)

PRICES = {"tests/test_prices.py::test_total", "tests/test_prices.py::test_half_price",
          *(f"tests/test_prices.py::test_a_discount_never_raises_the_total[{d}]" for d in (0, 10, 50))}


def commands(page: Path) -> list[str]:
    """The command lines of the page's command blocks, each without its comment."""
    return [line.split("  #", 1)[0].strip() for block in COMMAND_BLOCK.findall(page.read_text(encoding="utf-8"))
            for line in block.splitlines()]


def project(root: Path, page: Path, pattern: re.Pattern[str]) -> Path:
    for relative, body in pattern.findall(page.read_text(encoding="utf-8")):
        target = root / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(body)
    return root


@pytest.fixture(scope="module")
def readme_project(tmp_path_factory):
    return project(tmp_path_factory.mktemp("readme"), README, README_FILE)


@pytest.fixture(scope="module")
def guide_project(tmp_path_factory):
    return project(tmp_path_factory.mktemp("guide"), GUIDE, GUIDE_FILE)


def guide_tests(root: Path, cli) -> set[str]:
    r = cli("run", "--serial", "--json", "all.json", cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    return {t["name"] for t in json.loads((root / "all.json").read_text())["results"]["tests"]}


# What each command of the README selects in the README's project (whose one test fails on purpose):
# the node ids a run reports, or, for the commands that are not runs, what they print.
README_RUNS = {
    "vornale": (1, PRICES),
    "vornale tests/test_prices.py": (1, PRICES),
    "vornale -x": (2, None),  # stops at the failure (status 2): what ran before it depends on the order
    "vornale --lf": (1, {"tests/test_prices.py::test_half_price"}),
    # name() reads the node id: the discount cases are named ..._total too, and none of these fails.
    "vornale -E 'name(total) & !mark(slow)'": (0, PRICES - {"tests/test_prices.py::test_half_price"}),
    "vornale -n 4": (1, PRICES),
    "vornale --json report.json --junit-xml junit.xml": (1, PRICES),
    "vornale --cov --cov-report xml": (1, PRICES),
}
GUIDE_RUNS = {
    "vornale tests/test_marks.py": lambda every: {t for t in every if t.startswith("tests/test_marks.py::")},
    "vornale tests/test_marks.py::test_rounding": lambda every: {"tests/test_marks.py::test_rounding"},
    "vornale -E 'name(square)'": lambda every: {t for t in every if "square" in t},
    "vornale -E 'mark(slow)'": lambda every: {"tests/test_marks.py::test_marked_slow"},
    "vornale -E '!mark(slow) & name(/::test_a/)'":
        lambda every: {t for t in every if "::test_a" in t and t != "tests/test_marks.py::test_marked_slow"},
    "vornale --lf": lambda every: every,  # nothing failed last: pytest runs everything too
    "vornale": lambda every: every,
    "vornale -x": lambda every: every,
    "vornale -n 4": lambda every: every,
    "vornale --serial": lambda every: every,
    "vornale --cov --cov-report xml": lambda every: every,
    "vornale --json report.json --junit-xml junit.xml": lambda every: every,
}
OTHER = {"vornale query tests -E 'mark(slow)' --jsonl", "vornale query tests -E 'mark(slow)'",
         "vornale debug tests/test_prices.py::test_half_price", "vornale debug tests/test_marks.py::test_rounding",
         "vornale inspect", "vornale completions bash > /etc/bash_completion.d/vornale"}


@pytest.mark.parametrize("page, known", [(README, README_RUNS), (GUIDE, GUIDE_RUNS)], ids=["readme", "guide"])
def test_every_command_of_a_page_has_its_case(page, known):
    shown = commands(page)
    assert shown, page
    assert [c for c in shown if c not in known and c not in OTHER] == []


def selected(root: Path, cli, command: str) -> tuple[int, set[str]]:
    report = root / "selected.json"
    report.unlink(missing_ok=True)
    args = shlex.split(command)[1:]
    r = cli(*args, *([] if "--json" in args else ["--json", str(report)]), cwd=root)
    written = root / "report.json" if "--json" in args else report
    assert written.exists(), (command, r.stdout + r.stderr)
    names = {t["name"] for t in json.loads(written.read_text())["results"]["tests"]}
    return r.returncode, names


@pytest.mark.parametrize("command", list(README_RUNS))
def test_the_readmes_commands_select_what_they_say(readme_project, cli, command):
    # --lf reads the last run: one plain run first, so that it has one to read.
    cli("run", "--serial", cwd=readme_project)
    status, expected = README_RUNS[command]
    got_status, names = selected(readme_project, cli, command)
    assert got_status == status, (command, names)
    if expected is not None:
        assert names == expected, command
    else:
        assert "tests/test_prices.py::test_half_price" in names and names < PRICES | {""}, command
    if "--junit-xml" in command:
        assert "<testsuite" in (readme_project / "junit.xml").read_text()
    if "--cov" in command:
        # The README's code lives in its test file, which coverage leaves out: it says so, not a word more.
        assert "coverage: no data" in cli(*shlex.split(command)[1:], cwd=readme_project).stdout


@pytest.mark.parametrize("command", list(GUIDE_RUNS))
def test_the_guides_commands_select_what_they_say(guide_project, cli, command):
    every = guide_tests(guide_project, cli)
    expected = GUIDE_RUNS[command](every)
    assert expected, f"{command} must select something in the guide's project"
    status, names = selected(guide_project, cli, command)
    assert (status, names) == (0, expected), command


def test_the_query_commands_list_what_the_runs_select(readme_project, guide_project, cli):
    r = cli("query", "tests", "-E", "mark(slow)", cwd=guide_project)
    assert (r.returncode, r.stdout) == (0, f"{guide_project}/tests/test_marks.py::test_marked_slow\n"), r.stderr
    r = cli("query", "tests", "-E", "mark(slow)", "--jsonl", cwd=readme_project)
    # The README's project marks nothing slow: an empty answer, not an error.
    assert (r.returncode, r.stdout) == (0, ""), r.stderr


@pytest.mark.parametrize("root, command, status", [
    # A debugging run stops at its first failure, as -x does.
    ("readme", "vornale debug tests/test_prices.py::test_half_price", 2),
    ("guide", "vornale debug tests/test_marks.py::test_rounding", 0),
])
def test_the_debug_commands_run_their_test(readme_project, guide_project, cli, root, command, status):
    # The debugger reads its commands from standard input: `c` lets the test go on to its end.
    where = readme_project if root == "readme" else guide_project
    r = cli(*shlex.split(command)[1:], cwd=where, input="c\nc\nc\n", timeout=60)
    assert r.returncode == status, r.stdout + r.stderr
    assert command.rsplit("::", 1)[1] in r.stdout + r.stderr


def test_the_completions_command_writes_a_script(tmp_path, cli):
    command = "vornale completions bash > /etc/bash_completion.d/vornale"
    assert command in commands(README)
    args = shlex.split(command.split(" > ")[0])[1:]
    r = cli(*args, cwd=tmp_path)
    assert r.returncode == 0 and "complete " in r.stdout, r.stderr


def test_the_inspector_opens_on_the_readmes_project_and_quits(readme_project, cli_process):
    assert "vornale inspect" in commands(README)
    controller, terminal = os.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    proc = cli_process("inspect", cwd=readme_project, stdin=terminal, stdout=terminal, stderr=terminal,
                       text=False, start_new_session=True)
    os.close(terminal)
    shown = bytearray()
    try:
        read_terminal(controller, shown, 20, idle=lambda: b"test_half_price" in shown)
        assert b"test_half_price" in shown, shown.decode(errors="replace")[-2000:]
        os.write(controller, b"q")
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(controller)


# A shell block of the README, run in bash as it stands: the private interpreter's venv with pip.
SHELL_BLOCK = re.compile(r"```\n(py=~/\.cache/vornale-dev/.*?)```", re.S)


def test_the_readmes_venv_of_the_private_interpreter_gets_pip(tmp_path):
    block = SHELL_BLOCK.search(README.read_text(encoding="utf-8"))
    assert block, "the README's block for a venv of the private interpreter"
    private = Path(os.path.expanduser("~/.cache/vornale-dev/python3.14/usr/bin/python3.14"))
    if not private.exists():
        pytest.skip("this machine's CPython 3.14 is not the private one")
    done = subprocess.run(["bash", "-ec", block.group(1)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    pip = subprocess.run([str(tmp_path / "myenv" / "bin" / "python"), "-m", "pip", "--version"], capture_output=True,
                         text=True, timeout=120)
    assert pip.returncode == 0 and "python 3.14" in pip.stdout, pip.stdout + pip.stderr
