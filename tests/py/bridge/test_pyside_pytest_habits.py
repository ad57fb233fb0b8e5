"""Reading pytest's API out of a file's source: what is found, under which spelling, at which line, with
which vornale form; and what is left alone because it works the same here."""

from __future__ import annotations

import re
import sys
import textwrap

import pytest

from vornale import CollectionError
from vornale._bridge import _pytest_habits


def found(source: str) -> list[str]:
    raw = textwrap.dedent(source).lstrip("\n").encode()
    return _pytest_habits.findings(raw, "/p/tests/test_x.py", "tests/test_x.py")


@pytest.mark.parametrize("source, line, expected", [
    ("import pytest\n\n@pytest.mark.skip(reason='later')\ndef test_a():\n    pass\n",
     3, "@pytest.mark.skip(reason='later') -> @vor.mark.skip(reason='later')"),
    ("import pytest, sys\n\n@pytest.mark.skipif(sys.platform == 'linux', reason='x')\ndef test_a():\n    pass\n",
     3, "-> @vor.mark.skip(sys.platform == 'linux', reason='x'): vornale's skip takes the condition"),
    ("import pytest\n\n@pytest.mark.skipif('sys.version_info < (3, 9)')\ndef test_a():\n    pass\n",
     3, "as an expression rather than text"),
    ("import pytest\n\n@pytest.mark.xfail(raises=KeyError, strict=True)\ndef test_a():\n    pass\n",
     3, "-> @vor.mark.xfail(raises=KeyError, strict=True)"),
    ("import pytest\n\n@pytest.mark.xfail(run=False, reason='hangs')\ndef test_a():\n    pass\n",
     3, "-> @vor.mark.xfail(reason='hangs'); there is no run=: @vor.mark.skip(reason=...)"),
    # Names that share their cases keep them together: never one keyword per name.
    ("import pytest\n\n@pytest.mark.parametrize('a, b', [(1, 2), (3, 4)])\ndef test_a(a, b):\n    pass\n",
     3, "-> @vor.mark.parametrize(case=[(1, 2), (3, 4)]), unpacked in the test: a, b = case"),
    ("import pytest\n\n@pytest.mark.parametrize(('a', 'b'), [(1, 2)])\ndef test_a(a, b):\n    pass\n",
     3, "@vor.mark.parametrize(case=[(1, 2)]), unpacked in the test: a, b = case"),
    ("import pytest\n\n@pytest.mark.parametrize('n', [pytest.param(1, id='one'), 2])\ndef test_a(n):\n    pass\n",
     3, "-> @vor.mark.parametrize(n=[vor.param(1, id='one'), 2])"),
    ("import pytest\n\n@pytest.mark.parametrize('n', [1], ids=['x'])\ndef test_a(n):\n    pass\n",
     3, "ids are given per case with vor.param(value, id=...)"),
    ("import pytest\n\n@pytest.mark.parametrize('n', [1, 2])\nclass TestK:\n    def test_a(self, n):\n        pass\n",
     3, "on each test method: vornale parametrises functions, not classes"),
    ("import pytest\n\n@pytest.mark.usefixtures('db', 'web')\ndef test_a():\n    pass\n",
     3, "there is no usefixtures: request each as a parameter of the test (db: vor.Fixture[...], "
        "web: vor.Fixture[...]), or declare the fixture @vor.fixture(autouse=True)"),
    ("import pytest\n\n@pytest.mark.slow\ndef test_a():\n    pass\n",
     3, "@pytest.mark.slow -> @vor.mark.slow, a custom mark: register it under [tool.vornale] markers"),
    ("import pytest\n\n@pytest.mark.asyncio\nasync def test_a():\n    pass\n",
     3, "async def tests run without a mark: remove it"),
    ("import pytest\n\n\n@pytest.fixture\ndef db():\n    return 1\n", 4, "@pytest.fixture -> @vor.fixture"),
    ("import pytest\n\n@pytest.fixture(scope='session', autouse=True)\ndef db():\n    return 1\n",
     3, "-> @vor.fixture(lifetime=\"process\", autouse=True) (a \"process\" fixture belongs in __fixtures__.py)"),
    ("import pytest\n\n@pytest.fixture(scope='class')\ndef db():\n    return 1\n",
     3, "@vor.fixture(lifetime=\"module\") (there is no class lifetime; \"module\" is the nearest)"),
    ("import pytest\n\n@pytest.fixture(scope='function', params=[1, 2])\ndef db():\n    return 1\n",
     3, "@vor.fixture() (fixtures take no params=: parametrise the tests"),
    # The names a file gave pytest's parts are followed.
    ("import pytest as pt\n\n@pt.mark.skip\ndef test_a():\n    pass\n", 3, "@pt.mark.skip -> @vor.mark.skip"),
    ("from pytest import mark as m, fixture\n\n@fixture\ndef db():\n    return 1\n\n@m.xfail\ndef test_a():\n"
     "    pass\n", 7, "@m.xfail -> @vor.mark.xfail"),
    # Aliases are followed in any order; a name bound twice keeps the first part of pytest it names.
    ("import pytest\n\nmarks = pytest.mark\nmarks = pytest.fixture\n\n@marks.skip\ndef test_a():\n    pass\n",
     6, "@marks.skip -> @vor.mark.skip"),
    ("import pytest\n\ndef test_a():\n    pass\n\nm0 = m1\nm1 = m2\nm2 = pytest.mark\ntest_a = m0.slow(test_a)\n",
     9, "m0.slow(test_a)"),
    # However the import is written, a file whose import brings what is read is parsed.
    ("from pytest import (\n    raises,\n    mark,\n)\n\n@mark.skip\ndef test_a():\n    pass\n", 6,
     "@mark.skip -> @vor.mark.skip"),
    ("from pytest import raises, \\\n    mark\n\n@mark.skip\ndef test_a():\n    pass\n", 4, "-> @vor.mark.skip"),
    ("import os, pytest as pt\n\n@pt.fixture\ndef db():\n    return 1\n", 3, "@pt.fixture -> @vor.fixture"),
    ("import pytest\n\npytestmark = [pytest.mark.slow, pytest.mark.net]\n",
     3, "pytestmark -> vor_mark = [vor.mark.slow, vor.mark.net]"),
    ("from pytest import mark\n\nclass TestK:\n    pytestmark = mark.slow\n\n    def test_a(self):\n        pass\n",
     4, "pytestmark -> @vor.mark.slow on the class (vor.mark.slow is a custom mark"),
    ("import pytest\n\ndef test_a():\n    pytest.skip('no network')\n", 4, "pytest.skip('no network') -> vor.skip('no network')"),
    ("import pytest\n\npytest.skip('posix only', allow_module_level=True)\n",
     3, "-> vor.skip('posix only'), which at module level skips every test of the module"),
    ("import pytest\n\ndef test_a():\n    pytest.xfail('bug')\n", 4, "there is no xfail call: mark the test "
                                                                   "@vor.mark.xfail('bug')"),
    ("import pytest\n\nnp = pytest.importorskip('numpy')\n", 3,
     "there is no importorskip: import numpy in a try block and call vor.skip(\"needs numpy\") on ImportError"),
    ("import pytest\n\npytestmark = pytest.mark.skipif('sys.platform == \"win32\"')\n", 3,
     "pytestmark -> vor_mark = vor.mark.skip('sys.platform == \"win32\"') (vornale's skip takes the condition, as "
     "an expression rather than text)"),
    ("import pytest\n\n@pytest.mark.parametrize('a,b', [pytest.param(1, 2, id='x', marks=[]), (3, 4)])\n"
     "def test_a(a, b):\n    pass\n", 3, "@vor.mark.parametrize(case=[vor.param((1, 2), id='x'), (3, 4)]), unpacked"),
    ("import pytest\n\n@pytest.mark.parametrize('n', [pytest.param(1, marks=pytest.mark.slow), 2])\n"
     "def test_a(n):\n    pass\n", 3, "@vor.mark.parametrize(n=[vor.param(1), 2]); a case takes no marks"),
    # pytest's xunit-style set-up is called by name, with no import of pytest at all.
    ("def setup_module():\n    pass\n\ndef test_a():\n    pass\n",
     1, "def setup_module(...) -> vornale never calls it, so it would never run: write "
        "@vor.fixture(lifetime=\"module\", autouse=True)"),
    ("def teardown_function(function):\n    pass\n", 1, "the code after the yield of a @vor.fixture(autouse=True)"),
    ("class TestK:\n    @classmethod\n    def setup_class(cls):\n        cls.db = 1\n\n    def test_a(self):\n"
     "        assert self.db\n", 3, "TestK.setup_class(...) -> vornale never calls it"),
    ("class TestK:\n    def setup_method(self, method):\n        self.db = 1\n",
     2, "TestK.setup_method(...) -> vornale never calls it, so it would never run: write @vor.fixture(autouse=True)"),
    ("import pytest\n\nclass TestK:\n    def teardown_method(self):\n        pass\n",
     4, "TestK.teardown_method(...) -> vornale never calls it"),
])
def test_each_use_is_named_with_its_line_and_vornale_form(source, line, expected):
    lines = found(source)
    assert any(entry.startswith(f"tests/test_x.py:{line}: ") and expected in entry for entry in lines), lines


@pytest.mark.parametrize("source", [
    # Names like pytest's xunit-style set-up that pytest would not call either.
    "def setup_helper():\n    pass\n\nclass Helper:\n    def setup_method(self):\n        pass\n",
    "def test_a():\n    def setup_module():\n        pass\n",
    "import pytest\n\ndef test_a():\n    with pytest.raises(ValueError):\n        int('x')\n",
    "import pytest\n\ndef test_a():\n    assert 0.1 + 0.2 == pytest.approx(0.3)\n",
    "from pytest import raises, approx\n\ndef test_a():\n    with raises(KeyError):\n        {}['k']\n",
    "import pytest\n\ndef test_a():\n    with pytest.warns(UserWarning):\n        pass\n    pytest.fail('boom')\n",
    # Another module's `mark` and `fixture`, and text that only names pytest.
    "import vornale as vor\nfrom other import mark\n\n@mark.skip\n@vor.mark.slow\ndef test_a():\n    pass\n",
    "# converted from pytest.mark.skip\nimport vornale as vor\n\n@vor.fixture\ndef db() -> int:\n    return 1\n",
    "import pytest\n\ndef test_a(:\n    pytest.mark.skip\n",  # does not parse: its import says so
])
def test_plain_helpers_and_other_names_are_left_alone(source):
    assert found(source) == []


def test_parameters_are_listed_with_the_rest_in_line_order():
    lines = found("""
        import pytest
        import vornale as vor


        @pytest.fixture
        def db(request, other: vor.Fixture[int]):
            return request.param


        @pytest.mark.parametrize("a,b", [(1, 2)])
        def test_zip(a, b, tmp_path, monkeypatch, limit=3, *, flag=True):
            pass


        class TestOut:
            def test_print(self, capsys, caplog, client):
                pass

            @staticmethod
            def test_static(capfd):
                pass


        @vor.mark.parametrize(n=[1])
        def test_mixed(n, conn: "vor.Fixture[int]", tmp_path_factory):
            pass
        """)
    shown = [" ".join(m.groups()) for entry in lines
             if (m := re.match(r"tests/test_x\.py:(\d+): parameter ('\w+') of (\w+)", entry))]
    assert shown == [
        "6 'request' db", "11 'tmp_path' test_zip", "11 'monkeypatch' test_zip", "16 'capsys' test_print",
        "16 'caplog' test_print", "16 'client' test_print", "20 'capfd' test_static",
        "25 'tmp_path_factory' test_mixed",
    ]
    numbers = [int(entry.split(":")[1]) for entry in lines]
    assert numbers == sorted(numbers)
    by_name = {entry.split("parameter ", 1)[1].split(" ", 1)[0]: entry for entry in lines if "parameter '" in entry}
    for name in ("tmp_path", "monkeypatch", "capsys", "caplog", "capfd", "request", "tmp_path_factory"):
        assert _pytest_habits.FIXTURE_HINTS[name] in by_name[f"'{name}'"]
    assert by_name["'client'"].endswith("-> request a fixture by annotation: client: vor.Fixture[...]")


def test_a_file_whose_parameters_alone_look_like_pytest_is_left_to_collection():
    # No mark, fixture or outcome call: collecting it says the same about its parameters, with the
    # fixtures the run knows.
    assert found("import pytest\n\ndef test_a(tmp_path):\n    with pytest.raises(KeyError):\n        {}[1]\n") == []


@pytest.mark.parametrize("raise_it, outcome, said", [
    ("pytest.skip('no db')", "Skipped", "vor.skip(reason)"),
    ("pytest.xfail('bug')", "XFailed", "@vor.mark.xfail(reason=...)"),
    ("pytest.fail('boom')", "Failed", "vor.fail(message)"),
])
def test_pytest_outcomes_name_the_vornale_form(raise_it, outcome, said):
    try:
        exec(raise_it, {"pytest": pytest})
    except BaseException as exc:  # noqa: B036 - pytest's outcomes are BaseExceptions
        answer = _pytest_habits.outcome_message(exc)
        assert not _pytest_habits.from_pytest_helper(exc)
    else:
        raise AssertionError("pytest did not raise")
    assert answer is not None and answer[0] == outcome and said in answer[1]
    assert answer[1].endswith(f"it said: {raise_it.split(chr(39))[1]}")


def test_a_failure_raised_inside_pytest_raises_is_its_own():
    with pytest.raises(BaseException) as caught:
        with pytest.raises(ValueError):
            pass
    assert _pytest_habits.from_pytest_helper(caught.value)
    assert _pytest_habits.outcome_message(ValueError("x")) is None


def test_a_module_keeping_pytest_helpers_without_pytest_installed_says_so(proj, monkeypatch):
    proj.write("tests/test_h.py", """
        import pytest


        def test_raises():
            with pytest.raises(KeyError):
                {}["k"]
        """)
    session = proj.session()
    monkeypatch.setitem(sys.modules, "pytest", None)  # what an interpreter without pytest answers
    with pytest.raises(CollectionError, match=r"test_h\.py imports pytest, which is not installed: install it to "
                                              r"keep pytest\.raises and pytest\.approx, or write vor\.raises"):
        proj.collect(session, "tests/test_h.py")


def test_a_module_with_other_problems_names_its_missing_fixtures_too(proj):
    # The module's error keeps its tests from the run's check of fixture names: it names them itself.
    proj.write("tests/test_m.py", """
        import vornale as vor


        def test_plain(tmp_path):
            pass


        def test_annotated(db: vor.Fixture[dict], capsys: vor.Fixture[str]):
            pass


        @vor.mark.parametrize(n=[1, 2])
        def test_cases(n, conn: vor.Fixture[int]):
            pass


        def test_fine():
            pass
        """)
    session = proj.session()
    with pytest.raises(CollectionError) as caught:
        proj.collect(session, "tests/test_m.py")
    path = proj.path("tests/test_m.py")
    lines = str(caught.value).splitlines()
    assert [line for line in lines if " - fixture '" in line] == [
        f"{path}::test_annotated - fixture 'db' not found",
        f"{path}::test_annotated - fixture 'capsys' not found: it is pytest's fixture; "
        + _pytest_habits.FIXTURE_HINTS["capsys"],
        f"{path}::test_cases - fixture 'conn' not found",  # once, not once per case
    ]
    assert lines[0] == f"test {path}::test_plain has parameter 'tmp_path' that is neither a fixture nor parametrized"


def test_a_conftests_pytest_hooks_and_plugin_list_are_named():
    raw = textwrap.dedent("""
        pytest_plugins = ["pytest_asyncio"]


        def pytest_configure(config):
            config.addinivalue_line("markers", "slow: slow")


        def pytest_collection_modifyitems(config, items):
            items.reverse()


        def pytest_runtest_setup(item):
            pass


        def helper():
            pass
        """).lstrip("\n").encode()
    lines = _pytest_habits.findings(raw, "/p/tests/conftest.py", "tests/conftest.py")
    assert lines == [
        "tests/conftest.py:1: pytest_plugins -> vornale loads the modules listed under [tool.vornale] plugins "
        "(vornale plugins, not pytest's)",
        "tests/conftest.py:4: def pytest_configure(...) -> vornale calls no pytest hooks, so it would never run: "
        + _pytest_habits.HOOK_HINTS["pytest_configure"],
        "tests/conftest.py:8: def pytest_collection_modifyitems(...) -> vornale calls no pytest hooks, so it would "
        "never run: " + _pytest_habits.HOOK_HINTS["pytest_collection_modifyitems"],
        "tests/conftest.py:12: def pytest_runtest_setup(...) -> vornale calls no pytest hooks, so it would never run",
    ]
    # In a test module a function of that name is just a function.
    assert _pytest_habits.findings(raw.replace(b"pytest_plugins", b"plugins"), "/p/tests/test_x.py",
                                   "tests/test_x.py") == []


@pytest.mark.parametrize("source", [
    "x = f('é', [1,\n  2])\r\ny = g(\"ü\",\r\n  k=3)\n",
    "a = 1\nb = h(1,\x0c 2)\n\x0c\nc = (\n  'x'\n  'y')",  # a form feed ends no line
    "s = '''one\ntwo''' + t('\\u00e9')\n",
])
def test_the_text_shown_of_a_node_is_its_source_as_written(source):
    # The source is split once per file; what is shown of each node must be what the parser's own
    # offsets give.
    import ast

    tree = ast.parse(source)
    reader = _pytest_habits._Reader(source, {})
    nodes = [n for n in ast.walk(tree) if getattr(n, "end_lineno", None) is not None]
    assert nodes
    assert [reader.segment(n) for n in nodes] == [ast.get_source_segment(source, n) for n in nodes]
