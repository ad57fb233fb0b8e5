"""A static view of a test file skips or narrows work only where it is proven: files whose tests the
pre-scan cannot read exactly are imported, and selection happens after the import."""

from __future__ import annotations

import json
import shutil
from pathlib import Path

import pytest

from project_files import write_files

# Each form alone in a project: one test that fails, bound in a way the pre-scan cannot read.
GENERATED_FORMS = {
    "class body loop over locals()": (
        "class TestK:\n"
        "    for k in ('a', 'b'):\n"
        "        def _t(self, k=k):\n"
        "            assert k != 'b'\n"
        "        locals()['test_' + k] = _t\n"
        "    del k, _t\n",
        {"TestK::test_a": "passed", "TestK::test_b": "failed"}),
    "alias in a class": (
        "def _f(self):\n    assert False\n\nclass TestK:\n    test_x = _f\n",
        {"TestK::test_x": "failed"}),
    "alias at module level": (
        "def _f():\n    assert False\n\ntest_x = _f\n",
        {"test_x": "failed"}),
    "def under if": (
        "import sys\nif sys.platform:\n    def test_x():\n        assert False\n",
        {"test_x": "failed"}),
    "def under try": (
        "try:\n    def test_x():\n        assert False\nexcept Exception:\n    pass\n",
        {"test_x": "failed"}),
    "class decorator adding a test": (
        "def add(cls):\n"
        "    def test_x(self):\n"
        "        assert False\n"
        "    cls.test_x = test_x\n"
        "    return cls\n\n"
        "@add\nclass TestK:\n    pass\n",
        {"TestK::test_x": "failed"}),
    "metaclass adding a test": (
        "class M(type):\n"
        "    def __new__(m, n, b, ns):\n"
        "        def test_x(self):\n"
        "            assert False\n"
        "        ns['test_x'] = test_x\n"
        "        return super().__new__(m, n, b, ns)\n\n"
        "class TestK(metaclass=M):\n    pass\n",
        {"TestK::test_x": "failed"}),
    "globals() in a for": (
        "def _make(k):\n"
        "    def t():\n"
        "        assert k != 2\n"
        "    return t\n\n"
        "for k in (1, 2):\n"
        "    globals()['test_%d' % k] = _make(k)\n",
        {"test_1": "passed", "test_2": "failed"}),
    "setattr on sys.modules": (
        "import sys\n\ndef _t():\n    assert False\n\nsetattr(sys.modules[__name__], 'test_x', _t)\n",
        {"test_x": "failed"}),
    "globals().update": (
        "def _t():\n    assert False\n\nglobals().update({'test_x': _t})\n",
        {"test_x": "failed"}),
    "vars() subscript": (
        "def _t():\n    assert False\n\nvars()['test_x'] = _t\n",
        {"test_x": "failed"}),
    "a factory's result": (
        "def _make():\n    def t():\n        assert False\n    return t\n\ntest_made = _make()\n",
        {"test_made": "failed"}),
    "types.FunctionType": (
        "import types\n\ndef _t():\n    assert False\n\n"
        "test_x = types.FunctionType(_t.__code__, globals(), 'test_x')\n",
        {"test_x": "failed"}),
    "class made by type()": (
        "def _t(self):\n    assert False\n\nTestK = type('TestK', (), {'test_x': _t})\n",
        {"TestK::test_x": "failed"}),
}


def make_project(tmp_path: Path, files: dict[str, str]) -> Path:
    root = tmp_path / "proj"
    write_files(root, {"pyproject.toml": "[tool.vornale]\n", **files})
    return root


def run(cli, root: Path, *args: str) -> tuple[int, dict[str, str]]:
    """The run's status and each reported test's status, by node id from the tests folder on."""
    report = root / "report.json"
    report.unlink(missing_ok=True)
    result = cli("run", *args, "--json", str(report), cwd=root)
    assert report.exists(), result.stdout + result.stderr
    tests = json.loads(report.read_text())["results"]["tests"]
    return result.returncode, {t["name"][t["name"].index("tests/"):]: t["status"] for t in tests}


def ids(outcomes: dict[str, str], file: str = "tests/test_f.py") -> dict[str, str]:
    return {name.removeprefix(file + "::"): status for name, status in outcomes.items()}


@pytest.mark.parametrize("form", sorted(GENERATED_FORMS))
def test_tests_bound_where_the_prescan_cannot_read_them_run(cli, tmp_path, form):
    source, expected = GENERATED_FORMS[form]
    root = make_project(tmp_path, {"tests/test_f.py": source})
    for label in ("cold", "warm"):
        status, outcomes = run(cli, root)
        assert (status, ids(outcomes)) == (1, expected), label
    # Selecting the failing test by its node id runs it; so does the last-failure selection.
    failing = next(name for name, outcome in expected.items() if outcome == "failed")
    status, outcomes = run(cli, root, f"tests/test_f.py::{failing}")
    assert (status, ids(outcomes)) == (1, {failing: "failed"})
    status, outcomes = run(cli, root, "--lf")
    assert (status, ids(outcomes)) == (1, {failing: "failed"})
    # So does an expression naming it, and its negation leaves it out.
    status, outcomes = run(cli, root, "-E", f"name('{failing}')")
    assert (status, ids(outcomes).get(failing)) == (1, "failed")
    _, outcomes = run(cli, root, "-E", f"!name('{failing}')")
    assert failing not in ids(outcomes)


# A function the import runs stores into a project module before it calls it: the store does not make
# the name the function's own, so the call is seen, and the test it adds is selected as the plain run
# collects it.
def test_a_store_into_a_project_module_does_not_hide_the_call_after_it(cli, tmp_path):
    root = make_project(tmp_path, {
        "tests/registry.py": "import sys\n\ndef add():\n"
                             "    exec('def test_added():\\n    assert False\\n', sys._getframe(1).f_globals)\n",
        "tests/test_f.py": "import registry\n\ndef _setup():\n    registry.state = 1\n    registry.add()\n\n"
                           "_setup()\n\ndef test_visible():\n    assert True\n"})
    for label in ("cold", "warm"):
        status, outcomes = run(cli, root)
        assert (status, ids(outcomes)) == (1, {"test_visible": "passed", "test_added": "failed"}), label
        status, outcomes = run(cli, root, "-E", "name('test_added')")
        assert (status, ids(outcomes)) == (1, {"test_added": "failed"}), label


# A class test runs the function it was collected as, found by the attribute name in its node id.
@pytest.mark.parametrize(
    ("source", "expected"),
    [
        # The loop's functions all call themselves `_t`.
        ("class TestN:\n"
         "    for n in (-5, 1):\n"
         "        def _t(self, n=n):\n"
         "            assert n > 0\n"
         "        locals()['test_' + str(n).replace('-', 'n')] = _t\n"
         "    del n, _t\n",
         {"TestN::test_n5": "failed", "TestN::test_1": "passed"}),
        # An alias of a method runs the aliased method under the alias's name.
        ("class TestK:\n"
         "    def test_a(self):\n"
         "        assert True\n"
         "    def _b(self):\n"
         "        assert False\n"
         "    test_b = _b\n",
         {"TestK::test_a": "passed", "TestK::test_b": "failed"}),
        # A method a class decorator adds under a name of its own.
        ("def add(cls):\n"
         "    def check(self):\n"
         "        assert False\n"
         "    cls.test_added = check\n"
         "    return cls\n\n"
         "@add\nclass TestK:\n"
         "    def test_own(self):\n"
         "        assert True\n",
         {"TestK::test_own": "passed", "TestK::test_added": "failed"}),
        # A class made by type() under a name that differs from its own.
        ("def _ok(self):\n    assert True\n\ndef _bad(self):\n    assert False\n\n"
         "TestMade = type('Other', (), {'test_ok': _ok, 'test_bad': _bad})\n",
         {"TestMade::test_ok": "passed", "TestMade::test_bad": "failed"}),
    ],
    ids=["loop over cases", "alias", "class decorator", "type()"],
)
@pytest.mark.parametrize("mode", ["--serial", "-n2"])
def test_class_tests_run_the_function_they_were_collected_as(cli, tmp_path, source, expected, mode):
    root = make_project(tmp_path, {"tests/test_f.py": source})
    for label in ("cold", "warm"):
        status, outcomes = run(cli, root, mode)
        assert (status, ids(outcomes)) == (1, expected), label


# A sample with static, generated and hidden tests, marks of every kind and parameters.
SAMPLE = {
    "tests/test_static.py": (
        "import vornale as vor\n\n"
        "vor_mark = vor.mark.mod\n\n"
        "@vor.mark.slow\n"
        "def test_slow():\n    assert True\n\n"
        "@vor.mark.parametrize(n=[1, 2])\n"
        "def test_cases(n):\n    assert n\n\n"
        "async def test_async():\n    assert True\n\n"
        "@vor.mark.db\n"
        "class TestDb:\n"
        "    def test_query(self):\n        assert True\n"
        "    @vor.mark.slow\n"
        "    def test_slow_query(self):\n        assert True\n"),
    "tests/conftest.py": "import vornale as vor\n\n@vor.fixture\ndef x() -> int:\n    return 1\n",
    "tests/test_plain.py": ("import vornale as vor\n\n"
                            "def test_one():\n    assert True\n\ndef test_two():\n    assert True\n\n"
                            "def test_uses_x(x: vor.Fixture[int]):\n    assert x\n"),
    "tests/test_generated.py": (
        "import vornale as vor\n\n"
        "def _make(k):\n"
        "    @vor.mark.slow\n"
        "    def t(x: vor.Fixture[int]):\n"
        "        assert x\n"
        "    return t\n\n"
        "for k in ('a', 'b'):\n"
        "    globals()['test_gen_' + k] = _make(k)\n\n"
        "def test_visible():\n    assert True\n"),
    "tests/test_hidden.py": (
        "import sys\nimport vornale as vor\n\n"
        "if sys.platform:\n"
        "    @vor.mark.db\n"
        "    def test_hidden():\n        assert True\n\n"
        "def _helper():\n    assert True\n\n"
        "test_alias = _helper\n\n"
        "class TestLoop:\n"
        "    for n in (1, 2):\n"
        "        def _t(self, n=n):\n            assert n\n"
        "        locals()['test_%d' % n] = _t\n"),
    # `vor` is not vornale here: its `mark.slow` is vornale's db.
    "tests/fake.py": "import vornale\n\nclass mark:\n    slow = vornale.mark.db\n",
    "tests/test_fake.py": "import fake as vor\n\n@vor.mark.slow\ndef test_faked():\n    assert True\n",
    "tests/test_decorated.py": (
        "import functools\nimport vornale as vor\n\n"
        "def tag(fn):\n"
        "    @functools.wraps(fn)\n"
        "    async def inner():\n        return fn()\n"
        "    return vor.mark.db(inner)\n\n"
        "@tag\ndef test_tagged():\n    assert True\n\n"
        "@vor.mark.parametrize(x=[1, 2])\n"
        "def test_x(x):\n    assert x\n"),
}

MARKS = '[tool.vornale]\nmarkers = ["slow: s", "db: d", "mod: m"]\n'

EXPRESSIONS = [
    "mark(slow)", "mark(db)", "mark(mod)", "mark(=slow) & mark(db)", "mark()", "async()", "!async()",
    "name(gen)", "name(/test_[0-9]$/)", r"name(/\[1\]$/)", "name(hidden) | mark(slow)", "source(generated)",
    "name(TestLoop)", "name(alias) & !mark(db)", "name(=test_visible)", "uses(x)", "!uses(x) & mark(slow)",
]


@pytest.mark.parametrize("expression", EXPRESSIONS)
def test_an_expression_and_its_negation_together_select_the_plain_run(cli, tmp_path, expression):
    root = make_project(tmp_path, {**SAMPLE, "pyproject.toml": MARKS})
    _, everything = run(cli, root)
    assert len(everything) == 20
    for label in ("cold", "warm"):
        _, chosen = run(cli, root, "-E", expression)
        _, rest = run(cli, root, "-E", f"!({expression})")
        assert not set(chosen) & set(rest), label
        assert {**chosen, **rest} == everything, label


@pytest.mark.parametrize(
    ("target", "expected"),
    [
        ("tests/test_generated.py::test_gen_b", ["tests/test_generated.py::test_gen_b"]),
        ("tests/test_hidden.py::TestLoop::test_2", ["tests/test_hidden.py::TestLoop::test_2"]),
        ("tests/test_hidden.py::test_alias", ["tests/test_hidden.py::test_alias"]),
        ("tests/test_*.py::test_gen_?", ["tests/test_generated.py::test_gen_a", "tests/test_generated.py::test_gen_b"]),
        ("tests/test_decorated.py::test_x[2]", ["tests/test_decorated.py::test_x[2]"]),
    ],
)
def test_node_ids_and_globs_select_generated_tests(cli, tmp_path, target, expected):
    root = make_project(tmp_path, {**SAMPLE, "pyproject.toml": MARKS})
    for label in ("cold", "warm"):
        status, outcomes = run(cli, root, target)
        assert (status, sorted(outcomes)) == (0, expected), label


# Tests whose cases or names come from outside the file's text: a failing case added to the input fails
# the next warm run exactly as a cold run does, because the module's items are reused only when an
# import confirmed what the pre-scan read.
FED_FROM_OUTSIDE = {
    "helper list": (
        {"tests/cases.py": "CASES = [1, 2]\n",
         "tests/test_f.py": "import vornale as vor\nfrom cases import CASES\n\n"
                            "@vor.parametrize(n=CASES)\ndef test_n(n):\n    assert n > 0\n"},
        {"tests/cases.py": "CASES = [1, 2, -1]\n"},
        {"test_n[1]": "passed", "test_n[2]": "passed", "test_n[-1]": "failed"}),
    "data file": (
        {"tests/cases.json": "[1, 2]\n",
         "tests/test_f.py": "import json, pathlib\n\n"
                            "CASES = json.loads(pathlib.Path(__file__).with_name('cases.json').read_text())\n\n"
                            "def _make(n):\n    def t():\n        assert n > 0\n    return t\n\n"
                            "for n in CASES:\n    globals()[f'test_{n}'.replace('-', 'm')] = _make(n)\n"},
        {"tests/cases.json": "[1, 2, -1]\n"},
        {"test_1": "passed", "test_2": "passed", "test_m1": "failed"}),
    "decorator": (
        {"tests/cases.py": "import vornale as vor\n\ndef from_cases(fn):\n    return vor.parametrize(n=[1, 2])(fn)\n",
         "tests/test_f.py": "from cases import from_cases\n\n@from_cases\ndef test_n(n):\n    assert n > 0\n"},
        {"tests/cases.py": "import vornale as vor\n\ndef from_cases(fn):\n    return vor.parametrize(n=[1, 2, -1])(fn)\n"},
        {"test_n[1]": "passed", "test_n[2]": "passed", "test_n[-1]": "failed"}),
    # Static to the letter, yet `vor` is not vornale: the import collects what the pre-scan did not read.
    "a namespace that is not vornale": (
        {"tests/fake.py": "import vornale\nfrom cases import CASES\n\n"
                          "class mark:\n    slow = vornale.parametrize(n=CASES)\n",
         "tests/cases.py": "CASES = [1, 2]\n",
         "tests/test_f.py": "import fake as vor\n\n@vor.mark.slow\ndef test_n(n):\n    assert n > 0\n"},
        {"tests/cases.py": "CASES = [1, 2, -1]\n"},
        {"test_n[1]": "passed", "test_n[2]": "passed", "test_n[-1]": "failed"}),
}


@pytest.mark.parametrize("form", sorted(FED_FROM_OUTSIDE))
def test_tests_fed_from_outside_the_file_are_collected_every_run(cli, tmp_path, form):
    files, edit, expected = FED_FROM_OUTSIDE[form]
    root = make_project(tmp_path, files)
    status, outcomes = run(cli, root)
    assert (status, ids(outcomes)) == (0, {k: "passed" for k in expected if expected[k] == "passed"})
    write_files(root, edit)
    warm = run(cli, root)
    shutil.rmtree(root / ".vornale_cache")
    cold = run(cli, root)
    assert warm == cold == (1, {f"tests/test_f.py::{k}": v for k, v in expected.items()})


# What `query tests` lists is what `run` selects, function by function (parameter ids cut): the files
# whose tests the pre-scan proves from their text, the others as their import collects them.


def listed(cli, root: Path, expression: str) -> tuple[set[str], str]:
    result = cli("query", "tests", "-E", expression, cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    return {line[line.index("tests/"):] for line in result.stdout.splitlines() if line}, result.stderr


@pytest.mark.parametrize(
    "expression",
    ["mark(slow)", "mark(db)", "mark(mod)", "mark(=slow) & mark(db)", "!mark()", "async()", "name(Test)",
     "uses(x)", "!uses(x)", "mark(slow) & uses(x)", "mark(db) | uses(x)"],
)
def test_query_lists_what_run_selects(cli, tmp_path, expression):
    root = make_project(tmp_path, {**SAMPLE, "pyproject.toml": MARKS})
    _, selected = run(cli, root, "-E", expression)
    functions = {name.split("[")[0] for name in selected}
    names, warnings = listed(cli, root, expression)
    assert names == functions
    assert warnings == ""


# Strict mode's bare-assert check covers every collected test: one the file defines directly, one it
# inherits, one made at import time; a test and the same function under another name get one verdict.
@pytest.mark.parametrize(
    ("source", "failing"),
    [
        ("class TestBase:\n"
         "    def test_x(self):\n"
         "        assert 1\n\n"
         "class TestChild(TestBase):\n"
         "    pass\n",
         {"TestBase::test_x": "line 3", "TestChild::test_x": "line 3"}),
        ("import vornale as vor\n\n"
         "def _check(self):\n"
         "    def helper():\n"
         "        assert 2\n"
         "    if True:\n"
         "        assert 1, 'explained'\n"
         "        assert 3\n\n"
         "class TestK:\n"
         "    for k in ('a', 'b'):\n"
         "        locals()['test_' + k] = _check\n"
         "    del k\n",
         {"TestK::test_a": "line 8", "TestK::test_b": "line 8"}),
        ("def _f():\n    assert 1\n\ntest_alias = _f\n\ndef test_clean():\n    assert 1, 'why'\n",
         {"test_alias": "line 2"}),
    ],
    ids=["inherited", "generated in a class", "alias"],
)
def test_strict_bare_asserts_cover_every_collected_test(cli, tmp_path, source, failing):
    root = make_project(tmp_path, {"tests/test_f.py": source})
    for label in ("cold", "warm"):
        status, outcomes = run(cli, root, "--strict=enforce")
        assert status == 1, label
        assert {k: v for k, v in ids(outcomes).items() if v != "passed"} == {k: "failed" for k in failing}, label
        result = cli("run", "--strict=enforce", "--color", "never", cwd=root)
        for name, lines in failing.items():
            assert f"{name}\n      └ strict: bare assert on {lines}" in result.stdout, result.stdout


def test_query_marks_counts_the_files_only_an_import_tells(cli, tmp_path):
    root = make_project(tmp_path, {**SAMPLE, "pyproject.toml": MARKS})
    result = cli("query", "marks", "--jsonl", cwd=root)
    assert (result.returncode, result.stderr) == (0, "")
    used = {entry["name"]: {p[p.index("tests/"):] for p in entry["used_in"].split(",") if p}
            for entry in map(json.loads, result.stdout.splitlines())}
    # Class and module marks count; a mark applied by a call or through another namespace counts as the
    # import finds it (the fake `slow` is vornale's db).
    assert used == {"db": {"tests/test_static.py", "tests/test_hidden.py", "tests/test_fake.py",
                           "tests/test_decorated.py"},
                    "mod": {"tests/test_static.py"}, "slow": {"tests/test_static.py", "tests/test_generated.py"}}
