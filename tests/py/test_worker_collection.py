"""Test files collected by the workers of a `-n` run instead of the main process: a fresh clone run
with workers reports exactly what a serial run does (outcomes, counts, collection errors, fixture
errors, selections), whichever process imported each file."""

from __future__ import annotations

import re
import shutil
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

# Files enough that every one of three workers gets a share to collect.
FILLERS = 8

FILLER = '''import vornale as vor


def test_fill_{n}_passes():
    assert {n} + 1 == {n} + 1


def test_fill_{n}_fails():
    assert {n} * 2 == {n} + 100


@vor.mark.skip(reason="later")
def test_fill_{n}_skipped():
    assert False
'''

PARAMETRIZED = '''import vornale as vor


@vor.mark.parametrize(n=[1, 2, 3, 4])
def test_square(n: int):
    assert n * n < 10


@vor.mark.parametrize(word=["a", "", "b c"])
def test_words(word: str):
    assert word != "b c"


@vor.mark.xfail(reason="known")
@vor.mark.parametrize(x=[0, 1])
def test_known(x: int):
    assert x == 1
'''

CLASSES = '''import vornale as vor


class TestGroup:
    def test_method(self):
        assert "a" in "abc"

    def test_method_fails(self):
        assert [1, 2, 3] == [1, 2, 4]


@vor.mark.slow
class TestMarked:
    def test_slow_one(self):
        assert True

    @vor.mark.parametrize(k=[1, 2])
    def test_cases(self, k: int):
        assert k < 2
'''

CONFTEST = '''import vornale as vor


@vor.fixture
def numbers() -> list[int]:
    return [1, 2, 3]


@vor.fixture(lifetime="module")
def label() -> str:
    return "conftest"
'''

USES_FIXTURES = '''import vornale as vor


def test_numbers(numbers: vor.Fixture[list[int]]):
    assert sum(numbers) == 6


def test_label(label: vor.Fixture[str], numbers: vor.Fixture[list[int]]):
    assert label == "other"
'''

USES_HOME = USES_FIXTURES + '''

def test_home(home_value: vor.Fixture[int]):
    assert home_value == 7
'''

HOME = '''import vornale as vor


@vor.fixture
def home_value() -> int:
    return 7
'''

GENERATED = '''def _make(k):
    def test(self=None):
        assert k != 2
    return test


for _k in range(4):
    globals()[f"test_generated_{_k}"] = _make(_k)


def test_plain_in_generated():
    assert True
'''

# Import-time code no static reading settles: a table built by a loop, tests bound by `globals()`.
NOT_STATIC = '''TABLE = {f"k{n}": n * n for n in range(3)}


def _make(value):
    def check():
        assert value != 4
    return check


for _name, _value in TABLE.items():
    globals()[f"test_square_{_name}"] = _make(_value)


def test_table_size():
    assert len(TABLE) == 3
'''

# A fixture made as the module is imported, which no pre-scan sees: the run's session must hold it.
FIXTURE_MADE_AT_IMPORT = '''import vornale as vor


def _made():
    def made_here() -> int:
        return 5
    return vor.fixture(made_here)


made_here = _made()


def test_made(made_here: vor.Fixture[int]):
    assert made_here == 5
'''

FAILING_IMPORT = '''import a_module_that_is_nowhere_here


def test_never():
    assert True
'''

BAD_PARAMETRIZE = '''import vornale as vor


@vor.mark.parametrize(missing=[1, 2])
def test_no_such_argument(n: int):
    assert n
'''

MISSING_FIXTURE = '''import vornale as vor


def test_wants_nothing_known(no_such_fixture_here: vor.Fixture[int]):
    assert no_such_fixture_here
'''

# A parameter that names no fixture and no case: the import itself refuses the test.
PLAIN_PARAMETER = '''def test_wants_a_plain_name(plain_name):
    assert plain_name
'''


# The main process collects files itself until a worker says it is ready, and these projects import
# in moments. This file defines a fixture, so the main process imports it itself (its session must
# hold the file's fixtures) before the others are handed out: on a run with workers it waits until
# each of the three has said it is ready (a byte waiting in a pipe the main process reads), so that
# they, not the main process, are handed the files.
WORKERS_READY = '''import fcntl
import os
import stat
import sys
import termios
import time

import vornale as vor

if "-n" in sys.argv:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        words = 0
        for name in os.listdir("/proc/self/fd"):
            try:
                fd = int(name)
                if fd > 2 and stat.S_ISFIFO(os.fstat(fd).st_mode):
                    words += int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, bytes(4)), sys.byteorder) > 0
            except OSError:
                pass
        if words >= 3:
            break
        time.sleep(0.01)


@vor.fixture
def workers_ready() -> bool:
    return True


def test_workers_ready(workers_ready: vor.Fixture[bool]):
    assert workers_ready
'''


def project(root: Path, files: dict[str, str]) -> Path:
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vornale]\nmarkers = ["slow"]\n')
    (root / "tests" / "test_workers_ready.py").write_text(WORKERS_READY)
    for n in range(FILLERS):
        # After the others: the workers are handed the first files before the main process takes any.
        (root / "tests" / f"test_zfill_{n}.py").write_text(FILLER.format(n=n))
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def fresh_clone(root: Path) -> None:
    for cache in [*root.rglob("__pycache__"), root / ".vornale_cache"]:
        shutil.rmtree(cache, ignore_errors=True)


def junit_cases(path: Path) -> list[tuple[str, ...]]:
    """Every test case of a JUnit report, with its outcome and message, in a fixed order."""
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        outcome = [(child.tag, child.get("message", "")) for child in case if child.tag != "system-err"]
        cases.append((case.get("classname", ""), case.get("name", ""), repr(outcome)))
    return sorted(cases)


def summary(text: str) -> list[str]:
    """What a report says that does not depend on the order workers finish in."""
    text = re.sub(r"\d+(\.\d+)?m?s\b", "<time>", text)
    lines = text.splitlines()
    kept = [line for line in lines if line.startswith("collected")]
    return kept + lines[-2:]


def collected_in_workers(stderr: str) -> tuple[int, int]:
    """(files the workers were given, files the main process collected itself) from the debug log."""
    found = re.search(r"collected in workers files=(\d+) here=(\d+)", stderr)
    assert found, stderr[-3000:]
    return int(found.group(1)), int(found.group(2))


def collected_here(stderr: str) -> set[str]:
    """The files given to the workers that the main process collected after all, by name."""
    return {Path(path).name for path in re.findall(r"collected here path=(\S+)", stderr)}


def run_both(cli, root: Path, *args: str):
    """The serial run and the `-n 3` run of a fresh clone, each writing its JUnit report."""
    env = {"PYTHONDONTWRITEBYTECODE": "", "NO_COLOR": "1",
           "SPDLOG_LEVEL": "_vornale::worker_collect=debug,_vornale::pipeline::collection=debug"}
    fresh_clone(root)
    serial = cli("run", "--serial", "--junit-xml", "serial.xml", *args, cwd=root, env=env)
    fresh_clone(root)
    parallel = cli("run", "-n", "3", "--junit-xml", "parallel.xml", *args, cwd=root, env=env)
    return serial, parallel


PROJECTS = {
    "plain": ({}, 1),
    "parametrized": ({"tests/test_params.py": PARAMETRIZED}, 1),
    "class tests": ({"tests/test_classes.py": CLASSES}, 1),
    "conftest fixtures": ({"conftest.py": CONFTEST, "tests/sub/__fixtures__.py": HOME,
                           "tests/sub/test_uses.py": USES_HOME, "tests/test_uses_top.py": USES_FIXTURES}, 1),
    "generated tests mixed in": ({"tests/test_generated.py": GENERATED, "tests/test_params.py": PARAMETRIZED}, 1),
    "import-time code": ({"tests/test_not_static.py": NOT_STATIC}, 1),
}


@pytest.mark.parametrize("files, status", PROJECTS.values(), ids=PROJECTS.keys())
def test_workers_given_files_the_main_process_never_imported_report_the_same_outcomes(cli, tmp_path, files, status):
    root = project(tmp_path / "p", files)
    serial, parallel = run_both(cli, root)
    assert serial.returncode == status, serial.stdout + serial.stderr
    assert parallel.returncode == status, parallel.stdout + parallel.stderr
    given, here = collected_in_workers(parallel.stderr)
    assert given >= FILLERS and here < given
    # The project's own files were collected by the workers, not by the main process.
    assert not collected_here(parallel.stderr) & {Path(rel).name for rel in files}
    assert junit_cases(root / "parallel.xml") == junit_cases(root / "serial.xml")
    assert summary(parallel.stdout) == summary(serial.stdout)


def test_more_workers_than_the_files_give_two_each_leave_them_to_as_many_as_they_do(cli, tmp_path):
    """`-n 8` with eight files to collect: four workers take two each and the rest wait for the
    tests, rather than this process importing all eight while eight workers wait."""
    root = project(tmp_path / "p", {})
    env = {"PYTHONDONTWRITEBYTECODE": "", "NO_COLOR": "1",
           "SPDLOG_LEVEL": "_vornale::worker_collect=debug,_vornale::pipeline::collection=debug"}
    fresh_clone(root)
    serial = cli("run", "--serial", "--junit-xml", "serial.xml", cwd=root, env=env)
    fresh_clone(root)
    parallel = cli("run", "-n", "8", "--junit-xml", "parallel.xml", cwd=root, env=env)
    assert parallel.returncode == serial.returncode == 1, parallel.stdout + parallel.stderr
    given, here = collected_in_workers(parallel.stderr)
    assert given == FILLERS and here < given
    assert junit_cases(root / "parallel.xml") == junit_cases(root / "serial.xml")


ERRORS = {
    # files, what the report names, the files the main process collects again
    "failing import": ({"tests/test_broken.py": FAILING_IMPORT}, "a_module_that_is_nowhere_here", {"test_broken.py"}),
    "collection error": ({"tests/test_bad_params.py": BAD_PARAMETRIZE}, "missing", {"test_bad_params.py"}),
    # The fixture is looked for once everything is collected: the worker's items serve.
    "missing fixture": ({"tests/test_missing.py": MISSING_FIXTURE}, "no_such_fixture_here", set()),
    "plain parameter": ({"tests/test_plain.py": PLAIN_PARAMETER}, "plain_name", {"test_plain.py"}),
    "two at once": ({"tests/test_broken.py": FAILING_IMPORT, "tests/test_missing.py": MISSING_FIXTURE},
                    "a_module_that_is_nowhere_here", {"test_broken.py"}),
}


@pytest.mark.parametrize("files, named, again", ERRORS.values(), ids=ERRORS.keys())
def test_a_file_that_fails_in_a_worker_is_reported_as_collecting_it_serially_does(cli, tmp_path, files, named, again):
    root = project(tmp_path / "p", files)
    serial, parallel = run_both(cli, root)
    assert serial.returncode not in (0, 1) and parallel.returncode == serial.returncode
    # Nothing ran: the errors stop the run before any test, however many workers had collected.
    assert named in serial.stdout + serial.stderr
    clean = lambda text: re.sub(r"\d+(\.\d+)?m?s\b", "<time>", text)  # noqa: E731
    assert clean(parallel.stdout) == clean(serial.stdout)
    given, _ = collected_in_workers(parallel.stderr)
    assert given >= FILLERS
    # What failed in its worker was collected again by the main process, which told the error.
    assert collected_here(parallel.stderr) & {Path(rel).name for rel in files} == again


def test_a_file_that_makes_a_fixture_as_it_is_imported_is_collected_by_the_main_process(cli, tmp_path):
    root = project(tmp_path / "p", {"tests/test_made.py": FIXTURE_MADE_AT_IMPORT, "tests/test_not_static.py": NOT_STATIC})
    serial, parallel = run_both(cli, root)
    assert serial.returncode == parallel.returncode == 1, serial.stdout + serial.stderr
    # Given to a worker, which left it to the main process; the other file was the worker's.
    assert collected_in_workers(parallel.stderr)[0] >= FILLERS + 2
    assert collected_here(parallel.stderr) & {"test_made.py", "test_not_static.py"} == {"test_made.py"}
    assert junit_cases(root / "parallel.xml") == junit_cases(root / "serial.xml")
    assert ("tests.test_made", "test_made", "[]") in junit_cases(root / "serial.xml")


SELECTIONS = {
    "expression": ("-E", "name(fails)"),
    "names": ("-E", "name(square) | name(method)"),
    # Too few files for the workers: collected here, as before.
    "node ids": ("tests/test_zfill_1.py::test_fill_1_fails", "tests/test_params.py", "tests/test_zfill_3.py"),
    "a mark": ("-E", "mark(slow)"),
    "marks and names": ("-E", "mark(slow) & name(cases)"),
}


@pytest.mark.parametrize("args", SELECTIONS.values(), ids=SELECTIONS.keys())
def test_a_selection_picks_the_same_tests_from_what_the_workers_collected(cli, tmp_path, args):
    # Enough marked files that a selection by mark still leaves every worker a share to collect.
    classes = {f"tests/test_classes_{c}.py": CLASSES for c in "abcdef"}
    root = project(tmp_path / "p", {**classes, "tests/test_params.py": PARAMETRIZED})
    serial, parallel = run_both(cli, root, *args)
    assert parallel.returncode == serial.returncode and serial.returncode in (0, 1), serial.stdout + serial.stderr
    if "collected in workers" in parallel.stderr:
        assert not collected_here(parallel.stderr) & {Path(rel).name for rel in classes}
    assert junit_cases(root / "parallel.xml") == junit_cases(root / "serial.xml")
    assert summary(parallel.stdout) == summary(serial.stdout)


def test_last_failed_and_the_next_run_read_what_the_workers_collected(cli, tmp_path):
    root = project(tmp_path / "p", {"tests/test_params.py": PARAMETRIZED})
    env = {"PYTHONDONTWRITEBYTECODE": "", "NO_COLOR": "1",
           "SPDLOG_LEVEL": "_vornale::worker_collect=debug,_vornale::pipeline::collection=debug"}
    first = cli("run", "-n", "3", "--junit-xml", "first.xml", cwd=root, env=env)
    assert first.returncode == 1
    assert collected_in_workers(first.stderr)[0] >= FILLERS
    failed = [case for case in junit_cases(root / "first.xml") if "failure" in case[2]]
    assert len(failed) == FILLERS + 2  # each filler's, a square too large, and one word
    # The items the workers sent back serve the next run from the module cache: nothing to collect.
    warm = cli("run", "-n", "3", "--lf", "--junit-xml", "lf.xml", cwd=root, env=env)
    assert "collected in workers" not in warm.stderr
    assert junit_cases(root / "lf.xml") == failed
    serial_lf = cli("run", "--serial", "--lf", "--junit-xml", "lf_serial.xml", cwd=root, env=env)
    assert junit_cases(root / "lf_serial.xml") == failed
    assert warm.returncode == serial_lf.returncode == 1


class _Item:
    """A collected item as the importer makes it, with the fields a case changes."""

    def __init__(self, **changes) -> None:
        fields = {"fn_name": "test_x", "lineno": 3, "markers": [], "param_id": None, "param_values": [],
                  "is_async": False, "fixture_deps": [], "fixref_deps": [], "arranged": []}
        fields.update(changes)
        self.__dict__.update(fields)


class _Text(str):
    pass


WIRE = [
    # (changes, what the run reads; None: the worker leaves the file to the main process)
    ({}, {"fn_name": "test_x", "lineno": 3}),
    ({"param_id": ""}, {"fn_name": "test_x", "lineno": 3, "param_id": ""}),
    ({"markers": ["slow", "skip"], "is_async": True},
     {"fn_name": "test_x", "lineno": 3, "markers": ["slow", "skip"], "is_async": True}),
    ({"param_values": [("n", "1")], "fixture_deps": [("db", "/p/conftest.py")], "arranged": [int, "name"]},
     {"fn_name": "test_x", "lineno": 3, "param_values": [["n", "1"]], "fixture_deps": [["db", "/p/conftest.py"]],
      "arranged": [{"kind": "Type", "value": "int"}, {"kind": "Name", "value": "name"}]}),
    ({"fn_name": "test_\udc80"}, None),
    ({"param_id": "a\ud800"}, None),
    ({"fn_name": _Text("test_x")}, None),
    ({"lineno": True}, None),
    ({"lineno": -1}, None),
    ({"lineno": 2**64}, None),
    ({"is_async": 1}, None),
    ({"markers": "slow"}, None),
    ({"param_values": [("n", 1)]}, None),
    ({"fixture_deps": [("a", "b", "c")]}, None),
    ({"arranged": [3]}, None),
]


@pytest.mark.parametrize("changes, expected", WIRE)
def test_a_worker_sends_only_items_the_run_reads_as_the_main_process_would(changes, expected):
    from vornale._bridge import _worker_collect

    assert _worker_collect.item_wire(_Item(**changes)) == expected


def test_files_are_handed_to_collecting_workers_however_long_their_tasks_and_answers(cli, tmp_path):
    # Many fixture homes in folders with long names make every collect task longer than a pipe
    # holds, and many tests per file make each batch's answers as long: the run must read a worker's
    # answers while it writes the worker's next batch, or each waits for the other for ever.
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    tests = "".join(f"\ndef test_{t}(here: vor.Fixture[int]):\n    assert here == {{n}}\n" for t in range(80))
    for n in range(120):
        folder = root / "tests" / f"t{n:03d}_{'x' * 240}"
        folder.mkdir()
        (folder / "__fixtures__.py").write_text(f"import vornale as vor\n\n\n@vor.fixture\ndef here() -> int:\n"
                                                f"    return {n}\n")
        (folder / f"test_f{n:03d}.py").write_text("import vornale as vor\n" + tests.replace("{n}", str(n)))
    env = {"SPDLOG_LEVEL": "_vornale::worker_collect=debug"}
    parallel = cli("run", "-n", "2", cwd=root, env=env, timeout=90)
    assert parallel.returncode == 0 and "  9600 passed" in parallel.stdout, parallel.stdout[-2000:] + parallel.stderr[-3000:]
    given, here = collected_in_workers(parallel.stderr)
    assert given == 120 and here < given
