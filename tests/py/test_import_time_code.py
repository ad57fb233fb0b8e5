"""A file is static only by what its import-time code is made of: code that reaches a frame or a
namespace, calls into the project or a third-party package, hands `__name__` to a call, applies or
rebinds marks is imported before anything is selected or reused, however it is spelled."""

from __future__ import annotations

import json
import shutil
from pathlib import Path

import pytest

from project_files import write_files

# A helper module beside the tests: it binds tests into the module it is given by name, as that
# module's own.
GEN = (
    "import sys\n\n"
    "def add(name, k):\n"
    "    def t():\n"
    "        assert k != 'bad'\n"
    "    t.__module__ = name\n"
    "    setattr(sys.modules[name], 'test_' + k, t)\n"
)

# Each form binds `test_bad`, which fails, in a way the pre-scan cannot read; the node id is the
# failing test's within tests/test_f.py.
FORMS = {
    "frame globals from a helper": (
        "import sys\n\n"
        "def _add(k):\n"
        "    def t():\n"
        "        assert k != 'bad'\n"
        "    sys._getframe(1).f_globals['test_' + k] = t\n\n"
        "_add('bad')\n",
        "test_bad"),
    "currentframe update": (
        "import inspect\n\n"
        "def _bad():\n    assert False\n\n"
        "inspect.currentframe().f_globals.update(test_bad=_bad)\n",
        "test_bad"),
    "helper module given __name__": ("import gen\n\ngen.add(__name__, 'bad')\n", "test_bad"),
    "class body helper writing frame locals": (
        "import sys\n\n"
        "def _add(k):\n"
        "    def t(self):\n"
        "        assert k != 'bad'\n"
        "    sys._getframe(1).f_locals['test_' + k] = t\n\n"
        "class TestK:\n"
        "    _add('bad')\n",
        "TestK::test_bad"),
    "comprehension in place of a loop": (
        "import sys\n\n"
        "def _add(k):\n"
        "    def t():\n"
        "        assert k != 'bad'\n"
        "    sys._getframe(1).f_globals['test_' + k] = t\n\n"
        "[_add(k) for k in ('bad',)]\n",
        "test_bad"),
    "map over a helper": (
        "import sys\n\n"
        "def _add(k):\n"
        "    def t():\n"
        "        assert k != 'bad'\n"
        "    sys._getframe(1).f_globals['test_' + k] = t\n\n"
        "list(map(_add, ['bad']))\n",
        "test_bad"),
    "frame function by getattr": (
        "import sys\n\n"
        "def _bad():\n    assert False\n\n"
        "getattr(sys, '_get' + 'frame')(0).f_globals['test_bad'] = _bad\n",
        "test_bad"),
    "helper reached through an alias": (
        "import gen\n\n"
        "register = gen.add\n"
        "register(__name__, 'bad')\n",
        "test_bad"),
}

# Helpers of the test tree that find the test module among their callers' frames and bind a failing
# `test_bad` into it: the test module's own code names nothing but the helper.
BINDER = (
    "import logging, sys\n\n"
    "def _importer():\n"
    "    frame = sys._getframe(1)\n"
    "    while not frame.f_globals.get('__file__', '').endswith('test_f.py'):\n"
    "        frame = frame.f_back\n"
    "    return frame.f_globals\n\n"
    "def bind():\n"
    "    into = _importer()\n"
    "    def t():\n"
    "        assert False\n"
    "    t.__module__ = into['__name__']\n"
    "    into['test_bad'] = t\n\n"
    "def handler():\n"
    "    bind()\n"
    "    return logging.NullHandler()\n"
)
BINDS_ON_IMPORT = BINDER + "\nbind()\n"

# Forms that reach the module's namespace through the standard library, or import a helper that does:
# the names they use are not on the list of what is known harmless.
FORMS.update({
    "operator.attrgetter": (
        "import operator\n\n"
        "def _bad():\n    assert False\n\n"
        "operator.attrgetter('__globals__')(_bad).update(test_bad=_bad)\n",
        "test_bad"),
    "functools.partial of getattr": (
        "import functools\n\n"
        "def _bad():\n    assert False\n\n"
        "functools.partial(getattr, _bad)('__glob' + 'als__').update(test_bad=_bad)\n",
        "test_bad"),
    "a traceback's tb_frame": (
        "import operator\n\n"
        "def _bad():\n    assert False\n\n"
        "try:\n    raise ValueError\n"
        "except ValueError as e:\n"
        "    operator.attrgetter('tb_frame.f_globals')(e.__traceback__).update(test_bad=_bad)\n",
        "test_bad"),
    "enum.global_enum and a member hook": (
        "import enum\n\n"
        "def _bad():\n    assert False\n\n"
        "@enum.global_enum\n"
        "class Case(enum.Enum):\n"
        "    A = 1\n"
        "    def __init__(self, value):\n"
        "        _bad.__getattribute__('__glob' + 'als__')['test_bad'] = _bad\n",
        "test_bad"),
    "functools.update_wrapper of the module": (
        "import functools, inspect\n\n"
        "def _bad():\n    assert False\n\n"
        "class _Source:\n    test_bad = _bad\n\n"
        "functools.update_wrapper(inspect.getmodule(_bad), _Source, assigned=(), updated=('__dict__',))\n",
        "test_bad"),
    "a descriptor's __set_name__": (
        "from descriptors import ADDS\n\n"
        "class TestK:\n    adds = ADDS\n",
        "TestK::test_bad"),
    "f.__getattribute__": (
        "def _bad():\n    assert False\n\n"
        "_bad.__getattribute__('__globals__').update(test_bad=_bad)\n",
        "test_bad"),
    "object.__getattribute__": (
        "def _bad():\n    assert False\n\n"
        "object.__getattribute__(_bad, '__glob' + 'als__').update(test_bad=_bad)\n",
        "test_bad"),
    "operator.methodcaller": (
        "import operator\n\n"
        "def _bad():\n    assert False\n\n"
        "operator.methodcaller('__getattribute__', '__glob' + 'als__')(_bad).update(test_bad=_bad)\n",
        "test_bad"),
    "dict.setdefault on the namespace": (
        "def _bad():\n    assert False\n\n"
        "dict.setdefault(_bad.__getattribute__('__glob' + 'als__'), 'test_bad', _bad)\n",
        "test_bad"),
    "a helper's default value holding the namespace": (
        "def _bad():\n    assert False\n\n"
        "def _bind(name, fn, ns=_bad.__getattribute__('__glob' + 'als__')):\n"
        "    ns[name] = fn\n\n"
        "_bind('test_bad', _bad)\n",
        "test_bad"),
    "an import in a test class": (
        "class TestA:\n    from hidden import test_bad\n",
        "TestA::test_bad"),
    "pydoc.locate": ("import pydoc\n\npydoc.locate('binder.bind')()\n", "test_bad"),
    "logging.config.dictConfig with a factory": (
        "import logging.config\n\n"
        "logging.config.dictConfig({'version': 1, 'handlers': {'h': {'()': 'binder.handler'}}})\n",
        "test_bad"),
    "a helper of the test tree binding into its importer": ("import shared_tests\n", "test_bad"),
    "a project module named like the standard library": ("import calendar\n", "test_bad"),
})

# The files a form needs beside it.
FORM_FILES = {
    "a descriptor's __set_name__": {"tests/descriptors.py": (
        "def _bad(self):\n    assert False\n\n"
        "class Adds:\n"
        "    def __set_name__(self, owner, name):\n"
        "        owner.test_bad = _bad\n\n"
        "ADDS = Adds()\n")},
    "an import in a test class": {"tests/hidden.py": "def test_bad(self):\n    assert False\n"},
    "pydoc.locate": {"tests/binder.py": BINDER},
    "logging.config.dictConfig with a factory": {"tests/binder.py": BINDER},
    "a helper of the test tree binding into its importer": {"tests/shared_tests.py": BINDS_ON_IMPORT},
    "a project module named like the standard library": {"tests/calendar.py": BINDS_ON_IMPORT},
}

VISIBLE = "\n\ndef test_visible():\n    assert True\n"


def make_project(tmp_path: Path, files: dict[str, str]) -> Path:
    root = tmp_path / "proj"
    write_files(root, {"pyproject.toml": '[tool.vornale]\nmarkers = ["slow: s", "db: d"]\n', **files})
    return root


def run(cli, root: Path, *args: str) -> tuple[int, dict[str, str]]:
    """The run's status and each reported test's status, by node id within tests/test_f.py (other
    files keep their path)."""
    report = root / "report.json"
    report.unlink(missing_ok=True)
    result = cli("run", *args, "--json", str(report), cwd=root)
    assert report.exists(), result.stdout + result.stderr
    tests = json.loads(report.read_text())["results"]["tests"]
    names = (t["name"][t["name"].index("tests/"):] for t in tests)
    return result.returncode, {n.removeprefix("tests/test_f.py::"): t["status"] for n, t in zip(names, tests)}


MODES = ["--serial", "-n2"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("form", sorted(FORMS))
def test_a_test_bound_at_import_fails_the_run(cli, tmp_path, form, mode):
    source, failing = FORMS[form]
    root = make_project(tmp_path, {"tests/gen.py": GEN, **FORM_FILES.get(form, {}), "tests/test_f.py": source})
    for label in ("cold", "warm"):
        assert run(cli, root, mode) == (1, {failing: "failed"}), label


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("form", sorted(FORMS))
def test_a_test_bound_at_import_is_selected_beside_a_visible_one(cli, tmp_path, form, mode):
    source, failing = FORMS[form]
    root = make_project(tmp_path, {"tests/gen.py": GEN, **FORM_FILES.get(form, {}),
                                   "tests/test_f.py": source + VISIBLE})
    everything = {failing: "failed", "test_visible": "passed"}
    for label in ("cold", "warm"):
        assert run(cli, root, mode) == (1, everything), label
        assert run(cli, root, mode, "-E", "name(test_bad)") == (1, {failing: "failed"}), label
        assert run(cli, root, mode, "--lf") == (1, {failing: "failed"}), label
        assert run(cli, root, mode, f"tests/test_f.py::{failing}") == (1, {failing: "failed"}), label
        assert run(cli, root, mode, "-E", "!name(test_bad)") == (0, {"test_visible": "passed"}), label
    # The query lists the test, or names the file as one only an import tells.
    result = cli("query", "tests", "-E", "name(test_bad)", cwd=root)
    assert result.returncode == 0, result.stderr
    listed = any(line.endswith(f"tests/test_f.py::{failing}") for line in result.stdout.splitlines())
    named = any(line.startswith("warning: ") and "tests/test_f.py" in line for line in result.stderr.splitlines())
    assert listed or named, result.stdout + result.stderr


# A sample of files whose tests, marks or cases only an import tells, beside static ones.
SAMPLE = {
    "tests/gen.py": GEN,
    "tests/test_f.py": FORMS["frame globals from a helper"][0] + VISIBLE,
    "tests/test_inspect.py": FORMS["currentframe update"][0],
    "tests/test_helper.py": FORMS["helper module given __name__"][0] + "gen.add(__name__, 'ok')\n",
    "tests/test_class.py": FORMS["class body helper writing frame locals"][0],
    # A mark applied by a call in a class body.
    "tests/test_marked.py": (
        "import vornale as vor\n\n"
        "class TestK:\n"
        "    def test_late(self):\n        assert True\n"
        "    vor.mark.slow(test_late)\n"
        "    @vor.mark.db\n"
        "    def test_early(self):\n        assert True\n"),
    # The mark namespace rebound: `vor.mark.slow` is vornale's db mark here.
    "tests/test_rebound.py": (
        "import vornale\nimport vornale as vor\n\n"
        "class vor:\n"
        "    class mark:\n"
        "        slow = vornale.mark.db\n\n"
        "@vor.mark.slow\n"
        "def test_rebound():\n    assert True\n"),
    "tests/test_walrus.py": (
        "import vornale\nimport vornale as vor\n\n"
        "class _Fake:\n"
        "    class mark:\n"
        "        slow = vornale.mark.db\n\n"
        "(vor := _Fake)\n\n"
        "@vor.mark.slow\n"
        "def test_walrus():\n    assert True\n"),
    "tests/test_def_ns.py": (
        "import vornale\nimport vornale as vor\n\n"
        "class _Marks:\n"
        "    slow = vornale.mark.db\n\n"
        "def vor():\n    pass\n\n"
        "vor.mark = _Marks\n\n"
        "@vor.mark.slow\n"
        "def test_def_ns():\n    assert True\n"),
    "tests/test_static.py": (
        "import os, re, pathlib\nimport vornale as vor\n\n"
        "HERE = pathlib.Path(__file__).parent\nPAT = re.compile('a+')\n"
        "CASES = [n * 2 for n in range(2)]\n\n"
        "@vor.mark.slow\n"
        "def test_slow():\n    assert PAT.match('aa')\n\n"
        "@vor.mark.parametrize(n=[1, 2])\n"
        "def test_cases(n):\n    assert n\n\n"
        "@vor.mark.db\n"
        "class TestDb:\n"
        "    def test_query(self):\n        assert os.path.isdir(HERE)\n"),
    "tests/test_attrgetter.py": FORMS["operator.attrgetter"][0],
    "tests/hidden.py": FORM_FILES["an import in a test class"]["tests/hidden.py"],
    "tests/test_class_import.py": FORMS["an import in a test class"][0],
    # A class mark written where the decorator would write it.
    "tests/test_by_hand.py": (
        "import vornale as vor\n\n"
        "class TestHand:\n"
        "    __vornale_marks__ = [vor.mark.slow.mark]\n"
        "    def test_hand(self):\n        assert True\n"),
}

EXPRESSIONS = ["name(bad)", "name(ok)", "mark(slow)", "mark(db)", "mark()", "name(Test) & mark(slow)",
               "name(/_bad$/) | mark(db)", "source(helper)"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("expression", EXPRESSIONS)
def test_an_expression_and_its_negation_together_select_the_plain_run(cli, tmp_path, expression, mode):
    root = make_project(tmp_path, SAMPLE)
    _, everything = run(cli, root, mode)
    assert len(everything) == 18
    for label in ("cold", "warm"):
        _, chosen = run(cli, root, mode, "-E", expression)
        _, rest = run(cli, root, mode, "-E", f"!({expression})")
        assert not set(chosen) & set(rest), label
        assert {**chosen, **rest} == everything, label


# Marks set without a decorator, each alone in its project (they change vornale's own mark namespace
# for the whole process): a test marked slow, read as slow, or read as not slow, is selected by
# `mark(slow)` or by its negation, never by neither.
MARKS_BY_HAND = {
    "a class body's marks": (
        "import vornale as vor\n\n"
        "class TestK:\n"
        "    __vornale_marks__ = [vor.mark.slow.mark]\n"
        "    def test_bad(self):\n        assert False\n",
        "TestK::test_bad"),
    "a function's marks": (
        "import vornale as vor\n\n"
        "def test_bad():\n    assert False\n\n"
        "test_bad.__vornale_marks__ = [vor.mark.slow.mark]\n",
        "test_bad"),
    "the mark namespace replaced": (
        "import vornale as vor\n\n"
        "class _Marks:\n    slow = vor.mark.db\n\n"
        "vor.mark = _Marks()\n\n"
        "@vor.mark.slow\n"
        "def test_bad():\n    assert False\n",
        "test_bad"),
    "a mark of the namespace replaced": (
        "import vornale as vor\n\n"
        "vor.mark.slow = vor.mark.db\n\n"
        "@vor.mark.slow\n"
        "def test_bad():\n    assert False\n",
        "test_bad"),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("form", sorted(MARKS_BY_HAND))
def test_marks_set_by_hand_leave_no_test_out_of_both_halves(cli, tmp_path, form, mode):
    source, failing = MARKS_BY_HAND[form]
    root = make_project(tmp_path, {"tests/test_f.py": source + VISIBLE})
    everything = {"test_visible": "passed", failing: "failed"}
    assert run(cli, root, mode) == (1, everything)
    for label in ("cold", "warm"):
        _, chosen = run(cli, root, mode, "-E", "mark(slow)")
        _, rest = run(cli, root, mode, "-E", "!(mark(slow))")
        assert not set(chosen) & set(rest), label
        assert {**chosen, **rest} == everything, label


# Tests bound by a helper from files outside the test file: the module's items are not kept, so a
# warm run sees what changed outside the file exactly as a cold run does.
CASES_GEN = (
    "import pathlib, sys\n\n"
    "def add_cases(name):\n"
    "    module = sys.modules[name]\n"
    "    for case in sorted(pathlib.Path(__file__).with_name('cases').glob('*.txt')):\n"
    "        def t(text=case.read_text()):\n"
    "            assert text.strip() == 'ok'\n"
    "        t.__module__ = name\n"
    "        setattr(module, 'test_' + case.stem, t)\n"
)

OUTSIDE_EDITS = {
    "a failing case file added": ({"tests/cases/bad.txt": "no\n"}, {"test_bad": "failed"}),
    "a passing and a failing case added": (
        {"tests/cases/good.txt": "ok\n", "tests/cases/worse.txt": "no\n"},
        {"test_good": "passed", "test_worse": "failed"}),
    "the helper edited": (
        {"tests/gen.py": CASES_GEN + "\n\ndef _broken():\n    assert False\n\n"
                                     "_old = add_cases\n\n"
                                     "def add_cases(name):\n"
                                     "    _old(name)\n"
                                     "    _broken.__module__ = name\n"
                                     "    setattr(sys.modules[name], 'test_helper', _broken)\n"},
        {"test_helper": "failed"}),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("edit", sorted(OUTSIDE_EDITS))
def test_warm_runs_see_changes_outside_the_file(cli, tmp_path, edit, mode):
    files, added = OUTSIDE_EDITS[edit]
    root = make_project(tmp_path, {
        "tests/gen.py": CASES_GEN,
        "tests/cases/.keep": "",
        "tests/test_f.py": "import gen\n\ngen.add_cases(__name__)\n" + VISIBLE,
    })
    for label in ("cold", "warm"):
        assert run(cli, root, mode) == (0, {"test_visible": "passed"}), label
    write_files(root, files)
    expected = (1, {"test_visible": "passed", **added})
    assert run(cli, root, mode) == expected, "warm"
    shutil.rmtree(root / ".vornale_cache")
    assert run(cli, root, mode) == expected, "cold"


# What real suites write at import time keeps a file static: its tests are listed without an import,
# and selected by mark before it.
EVERYDAY = {
    "standard library helpers": (
        "import dataclasses, logging, os, pathlib, re, sys, typing\n"
        "import vornale as vor\n\n"
        "log = logging.getLogger(__name__)\n"
        "HERE = pathlib.Path(__file__).parent\n"
        "DATA = os.path.join(os.path.dirname(__file__), 'data')\n"
        "PAT = re.compile(r'a+')\n"
        "T = typing.TypeVar('T')\n"
        "sys.path.insert(0, str(HERE))\n\n"
        "@dataclasses.dataclass(frozen=True)\n"
        "class Case:\n    n: int = 1\n\n"
        "CASES = [Case(n) for n in range(3)]\n\n"
        "@vor.mark.slow\n"
        "def test_a():\n    assert PAT.match('aa') and CASES\n"),
    "project data and helpers": (
        "import vornale as vor\n"
        "from cases import CASES, check\n\n"
        "def _double(n):\n    return n * 2\n\n"
        "LIMIT = _double(2)\n\n"
        "@vor.fixture\n"
        "def checked():\n    return check(LIMIT)\n\n"
        "@vor.mark.slow\n"
        "@vor.parametrize(n=CASES)\n"
        "def test_a(n, checked: vor.Fixture[bool]):\n    assert checked and n\n\n"
        "if __name__ == '__main__':\n    check(0)\n"),
}


@pytest.mark.parametrize("form", sorted(EVERYDAY))
def test_everyday_import_time_code_keeps_a_file_static(cli, tmp_path, form):
    root = make_project(tmp_path, {"tests/cases.py": "CASES = [1, 2]\n\ndef check(n):\n    return n > 0\n",
                                   "tests/test_f.py": EVERYDAY[form]})
    result = cli("query", "tests", "-E", "mark(slow)", cwd=root)
    assert result.returncode == 0, result.stderr
    assert [line.split("tests/")[-1] for line in result.stdout.splitlines()] == ["test_f.py::test_a"]
    assert "warning" not in result.stderr
    status, outcomes = run(cli, root)
    assert status == 0 and outcomes and set(outcomes.values()) == {"passed"}


# Helpers that bind a failing test into the test module only while their data file says so, reached
# by a name the standard library resolves or through a module named like one of its own.
DATA_BINDER = (
    "import pathlib, sys\n\n"
    "def bind():\n"
    "    frame = sys._getframe(1)\n"
    "    while not frame.f_globals.get('__file__', '').endswith('test_f.py'):\n"
    "        frame = frame.f_back\n"
    "    into = frame.f_globals\n"
    "    if pathlib.Path(__file__).with_name('data.txt').read_text().strip() != 'bad':\n"
    "        return\n"
    "    def t():\n"
    "        assert False\n"
    "    t.__module__ = into['__name__']\n"
    "    into['test_bad'] = t\n"
)

DATA_FED = {
    "pydoc.locate": {"tests/binder.py": DATA_BINDER,
                     "tests/test_f.py": "import pydoc\n\npydoc.locate('binder.bind')()\n" + VISIBLE},
    "a module named like the standard library": {"tests/calendar.py": DATA_BINDER + "\nbind()\n",
                                                 "tests/test_f.py": "import calendar\n" + VISIBLE},
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("form", sorted(DATA_FED))
def test_warm_runs_see_a_helpers_data_change(cli, tmp_path, form, mode):
    root = make_project(tmp_path, {"tests/data.txt": "ok\n", **DATA_FED[form]})
    for label in ("cold", "warm"):
        assert run(cli, root, mode) == (0, {"test_visible": "passed"}), label
    write_files(root, {"tests/data.txt": "bad\n"})
    expected = (1, {"test_visible": "passed", "test_bad": "failed"})
    assert run(cli, root, mode) == expected, "warm"
    shutil.rmtree(root / ".vornale_cache")
    assert run(cli, root, mode) == expected, "cold"


# A module of the test tree a test file imports is read once and kept under its stamp: an edit that
# makes it bind a test into its importer, or define a unittest class the importer takes, is seen on
# the next warm run.
HELPER_EDITS = {
    "binds a test into its importer": (DATA_BINDER + "\nbind()\n\n\nclass Checks:\n    pass\n",
                                       {"test_visible": "passed", "test_bad": "failed"}),
    "defines a unittest class": ("import unittest\n\n\nclass Checks(unittest.TestCase):\n"
                                 "    def test_checked(self):\n        assert False\n", None),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("edit", sorted(HELPER_EDITS))
def test_warm_runs_read_an_edited_helper_again(cli, tmp_path, edit, mode):
    root = make_project(tmp_path, {"tests/data.txt": "bad\n", "tests/helper.py": "class Checks:\n    pass\n",
                                   "tests/test_f.py": "from helper import Checks\n" + VISIBLE})
    for label in ("cold", "warm"):
        assert run(cli, root, mode) == (0, {"test_visible": "passed"}), label
    assert b"helper:" in (root / ".vornale_cache" / "prescan").read_bytes()
    source, expected = HELPER_EDITS[edit]
    write_files(root, {"tests/helper.py": source})
    if expected is not None:
        assert run(cli, root, mode) == (1, expected)
    else:
        result = cli("run", mode, cwd=root)
        assert result.returncode != 0 and "test_f.py::Checks is a unittest.TestCase" in result.stdout, result.stdout
