"""A suite written for pytest, run as it stands: every pytest habit that would run differently here is
named in the first run, with its place and vornale's form, while pytest's plain helpers keep working and
pytest's outcome calls made at run time say what to call instead."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

CONFTEST = """\
import pytest


@pytest.fixture(autouse=True)
def clean_env():
    yield


@pytest.fixture(scope="module")
def db():
    return {"rows": 3}


def pytest_collection_modifyitems(config, items):
    items.reverse()
"""

MARKS = """\
import sys

import pytest

pytestmark = pytest.mark.slow


@pytest.fixture
def cart():
    return []


@pytest.mark.skip(reason="needs a printer")
def test_print():
    raise RuntimeError("never runs")


@pytest.mark.skipif(sys.platform != "nowhere", reason="not here")
def test_elsewhere():
    raise RuntimeError("never runs")


@pytest.mark.xfail(reason="rounding")
def test_rounding():
    assert round(2.675, 2) == 2.68


@pytest.mark.parametrize("a,b", [(1, 2), (3, 4), (5, 6)])
def test_pairs(a, b):
    assert a < b


@pytest.mark.usefixtures("db")
def test_uses_db():
    pass


def test_network():
    pytest.skip("no network")
"""

# No word of pytest in it: only the parameters' names come from there.
BUILTINS = """\
import vornale as vor


def test_files(tmp_path):
    pass


def test_env(monkeypatch, capsys):
    pass


def test_logs(caplog):
    pass


def test_param(request):
    pass


def test_shared(tmp_path_factory):
    pass


def test_rows_here(db: vor.Fixture[dict]):
    pass
"""

HOME = """\
import pytest


@pytest.fixture(scope="session")
def server():
    return "http://localhost"
"""

ANNOTATED = """\
import vornale as vor


def test_rows(db: vor.Fixture[dict]):
    assert db["rows"] == 3


def test_output(capfd: vor.Fixture[str]):
    pass
"""

HELPERS_ONLY = """\
import pytest


def test_raises():
    with pytest.raises(ValueError, match="invalid"):
        int("x")


def test_approx():
    assert 0.1 + 0.2 == pytest.approx(0.3)
"""


def write(root: Path, files: dict[str, str]) -> None:
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.mark.parametrize("args", [["--serial"], ["-n", "2"]], ids=["in-process", "workers"])
def test_every_pytest_habit_of_a_suite_is_named_in_one_run(tmp_path, cli, args):
    write(tmp_path, {"tests/conftest.py": CONFTEST, "tests/test_marks.py": MARKS, "tests/test_builtins.py": BUILTINS,
                     "tests/test_annotated.py": ANNOTATED, "tests/test_helpers.py": HELPERS_ONLY,
                     "tests/pkg/__fixtures__.py": HOME, "tests/pkg/test_pkg.py": "def test_ok():\n    pass\n"})
    r = cli("run", *args, cwd=tmp_path)
    out = r.stdout
    assert r.returncode == 3, out + r.stderr
    expected = [
        'tests/conftest.py:4: @pytest.fixture(autouse=True) -> @vor.fixture(autouse=True)',
        'tests/conftest.py:9: @pytest.fixture(scope="module") -> @vor.fixture(lifetime="module")',
        "tests/conftest.py:14: def pytest_collection_modifyitems(...) -> vornale calls no pytest hooks, so it "
        "would never run: select tests with -E expressions",
        'tests/pkg/__fixtures__.py:4: @pytest.fixture(scope="session") -> @vor.fixture(lifetime="process")\n',
        "tests/test_marks.py:5: pytestmark -> vor_mark = vor.mark.slow",
        "tests/test_marks.py:8: @pytest.fixture -> @vor.fixture",
        'tests/test_marks.py:13: @pytest.mark.skip(reason="needs a printer") -> @vor.mark.skip(reason="needs a printer")',
        'tests/test_marks.py:18: @pytest.mark.skipif(sys.platform != "nowhere", reason="not here") -> '
        '@vor.mark.skip(sys.platform != "nowhere", reason="not here")',
        'tests/test_marks.py:23: @pytest.mark.xfail(reason="rounding") -> @vor.mark.xfail(reason="rounding")',
        'tests/test_marks.py:28: @pytest.mark.parametrize("a,b", [(1, 2), (3, 4), (5, 6)]) -> '
        "@vor.mark.parametrize(case=[(1, 2), (3, 4), (5, 6)]), unpacked in the test: a, b = case",
        'tests/test_marks.py:33: @pytest.mark.usefixtures("db") -> there is no usefixtures: request each as a '
        "parameter of the test (db: vor.Fixture[...])",
        'tests/test_marks.py:39: pytest.skip("no network") -> vor.skip("no network")',
        "hint: 'tmp_path' is pytest's fixture: use the built-in fixture tmp_dir: vor.Fixture[vor.TempDir]",
        "hint: 'monkeypatch' is pytest's fixture: there is no monkeypatch: use unittest.mock.patch",
        "hint: 'capsys' is pytest's fixture: vornale does not capture output, so there is nothing to read back: "
        "redirect it in the test with contextlib.redirect_stdout(io.StringIO())",
        "hint: 'caplog' is pytest's fixture: there is no caplog: add a logging.Handler to the logger",
        "hint: 'request' is pytest's fixture: there is no request object",
        "hint: 'tmp_path_factory' is pytest's fixture: use the built-in fixture tmp_dir",
        "tests/test_annotated.py::test_output - fixture 'capfd' not found: it is pytest's fixture; vornale does not "
        "capture output",
        "tests/test_annotated.py::test_rows - fixture 'db' not found",
        # Its module's other problems keep this test from the run's check of fixture names.
        "tests/test_builtins.py::test_rows_here - fixture 'db' not found",
    ]
    missing = [line for line in expected if line not in out]
    assert missing == [], out
    for test in ("test_files", "test_env", "test_logs", "test_param", "test_shared"):
        assert f"tests/test_builtins.py::{test} has parameter '" in out, out
    assert out.count("neither a fixture nor parametrized") == 6, "every parameter of every test"
    # The refused conftest defines nothing here: its fixture is not pointed at as if it were hidden.
    assert "which is not visible" not in out
    assert "test_helpers" not in out, "pytest.raises and pytest.approx need no word"
    assert "5 collection errors" in out, out
    assert "CollectionError" not in out
    assert "never runs" not in out and " passed" not in out


RUNTIME_SUPPORT = """\
import pytest


def need_network():
    pytest.skip("no network")


def known_bug():
    pytest.xfail("bug 12")


def give_up():
    pytest.fail("gave up")
"""

RUNTIME_TESTS = """\
import warnings

import pytest
import vornale as vor
from support import give_up, known_bug, need_network


def test_raises():
    with pytest.raises(ValueError, match="invalid"):
        int("x")


def test_approx():
    assert 0.1 + 0.2 == pytest.approx(0.3)


def test_warns():
    with pytest.warns(UserWarning):
        warnings.warn("careful", UserWarning)


def test_did_not_raise():
    with pytest.raises(ValueError):
        pass


def test_skip_call():
    need_network()


def test_xfail_call():
    known_bug()


def test_fail_call():
    give_up()


@vor.fixture()
def online() -> bool:
    need_network()
    return True


def test_fixture_skips(online: vor.Fixture[bool]):
    pass
"""


@pytest.mark.parametrize("args", [["--serial"], ["-n", "2"]], ids=["in-process", "workers"])
def test_plain_helpers_work_and_outcome_calls_name_the_vornale_form(tmp_path, cli, args):
    write(tmp_path, {"tests/support.py": RUNTIME_SUPPORT, "tests/test_runtime.py": RUNTIME_TESTS})
    r = cli("run", *args, "--json", "r.json", cwd=tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    tests = {t["name"].rsplit("::", 1)[1]: (t["rawStatus"], t.get("message", ""))
             for t in json.loads((tmp_path / "r.json").read_text())["results"]["tests"]}
    assert {name: status for name, (status, _) in tests.items()} == {
        "test_raises": "passed", "test_approx": "passed", "test_warns": "passed",
        "test_did_not_raise": "failed", "test_skip_call": "error", "test_xfail_call": "error",
        "test_fail_call": "failed", "test_fixture_skips": "error",
    }
    # pytest.raises failing is an ordinary failure, not a call of pytest.fail().
    assert "DID NOT RAISE" in tests["test_did_not_raise"][1] and "vor." not in tests["test_did_not_raise"][1]
    assert tests["test_skip_call"][1] == ("pytest.skip() does not skip under vornale: call vor.skip(reason) (or "
                                          "mark the test @vor.mark.skip(condition, reason=...)); it said: no network")
    assert tests["test_xfail_call"][1].startswith("pytest.xfail() has no counterpart in vornale: mark the test "
                                                  "@vor.mark.xfail(reason=...)")
    assert tests["test_fail_call"][1] == "pytest.fail() is pytest's: call vor.fail(message); it said: gave up"
    assert "call vor.skip(reason)" in tests["test_fixture_skips"][1]
    # Where it happened: the call in the helper, shown with the failure.
    assert 'support.py:5' in r.stdout and 'pytest.skip("no network")' in r.stdout, r.stdout


@pytest.mark.parametrize("decorator, shown", [
    ('@vor.mark.parametrize("a,b", [(1, 2), (3, 4)])',
     "@vor.mark.parametrize(case=[(1, 2), (3, 4)]), unpacked in the test: a, b = case (a keyword per name, "
     "a=[...], b=[...], would run every combination)"),
    ('@vor.mark.parametrize(["a", "b"], [(1, 2)])', "@vor.mark.parametrize(case=[(1, 2)]), unpacked in the test"),
    ('@vor.mark.parametrize("a", [1, 2, 3])', "@vor.mark.parametrize(a=[1, 2, 3])"),
])
def test_positional_parametrize_is_answered_with_the_keyword_form_that_runs_the_same_cases(tmp_path, cli,
                                                                                         decorator, shown):
    write(tmp_path, {"tests/test_zip.py": f"import vornale as vor\n\n\n{decorator}\ndef test_pairs(a, b=0):\n"
                                          f"    assert a > b\n"})
    r = cli("run", cwd=tmp_path)
    assert r.returncode == 3, r.stdout + r.stderr
    assert shown in r.stdout, r.stdout


def test_the_zipped_form_runs_one_test_per_case(tmp_path, cli):
    # What the advice says to write: three cases stay three tests.
    write(tmp_path, {"tests/test_zip.py": "import vornale as vor\n\n\n"
                                          "@vor.mark.parametrize(case=[(1, 2), (3, 4), (5, 6)])\n"
                                          "def test_pairs(case: tuple[int, int]):\n    a, b = case\n    assert a < b\n"})
    r = cli("run", "--json", "r.json", cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(json.loads((tmp_path / "r.json").read_text())["results"]["tests"]) == 3


XUNIT = """\
import vornale as vor

STATE = {}


def setup_module():
    STATE["db"] = {"rows": 3}


class TestRows:
    @classmethod
    def setup_class(cls):
        cls.rows = STATE["db"]["rows"]

    def teardown_method(self):
        STATE.clear()

    def test_rows(self):
        assert self.rows == 3
"""


@pytest.mark.parametrize("args", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_xunit_style_set_up_is_named_rather_than_never_called(tmp_path, cli, args):
    # With no import of pytest in sight, the set-up would be passed over and the test fail with a KeyError.
    write(tmp_path, {"tests/test_xunit.py": XUNIT, "tests/test_plain.py": "def test_ok():\n    pass\n"})
    for _ in range(2):  # a warm run must not reuse anything that skips the refusal
        r = cli("run", *args, cwd=tmp_path)
        assert r.returncode == 3, r.stdout + r.stderr
        for line, what in [(6, "def setup_module(...) -> vornale never calls it"),
                           (12, "TestRows.setup_class(...) -> vornale never calls it"),
                           (15, "TestRows.teardown_method(...) -> vornale never calls it")]:
            assert f"tests/test_xunit.py:{line}: {what}" in r.stdout, r.stdout
        assert "KeyError" not in r.stdout


GOOD_FIXTURES = {
    "tests/conftest.py": "import vornale as vor\n\n\n@vor.fixture\ndef good() -> int:\n    return 1\n",
    "tests/other/__fixtures__.py": "import vornale as vor\n\n\n@vor.fixture\ndef elsewhere() -> int:\n    return 2\n",
    "tests/test_a.py": "import vornale as vor\n\n\ndef test_a(good: vor.Fixture[int]):\n    assert good == 1\n",
    "tests/sub/test_s.py": "def test_s():\n    pass\n",
    "tests/pkg/test_p.py": "def test_p():\n    pass\n",
}

PYTEST_FIXTURE = "import pytest\n\n\n@pytest.fixture\ndef bad():\n    return 2\n"
PYTEST_AUTOUSE = "import pytest\n\n\n@pytest.fixture(autouse=True)\ndef bad():\n    yield\n"
PYTEST_HOME = "import pytest\n\n\n@pytest.fixture(scope=\"module\")\ndef bad():\n    return 2\n"
RAISING_HOME = "import vornale as vor\n\nraise RuntimeError('no database here')\n\n\n@vor.fixture\ndef bad():\n    return 2\n"


@pytest.mark.parametrize("path, source, message", [
    ("tests/sub/conftest.py", PYTEST_FIXTURE, "tests/sub/conftest.py:4: @pytest.fixture -> @vor.fixture"),
    ("tests/pkg/__fixtures__.py", PYTEST_HOME,
     'tests/pkg/__fixtures__.py:4: @pytest.fixture(scope="module") -> @vor.fixture(lifetime="module")'),
    ("tests/sub/conftest.py", PYTEST_AUTOUSE,
     "tests/sub/conftest.py:4: @pytest.fixture(autouse=True) -> @vor.fixture(autouse=True)"),
    ("tests/sub/conftest.py", "def broken(:\n    pass\n",
     "collection error in {root}/tests/sub/conftest.py:\nSyntaxError: invalid syntax (conftest.py, line 1)"),
    ("tests/pkg/__fixtures__.py", RAISING_HOME,
     "collection error in {root}/tests/pkg/__fixtures__.py:\nRuntimeError: no database here"),
], ids=["pytest-fixture-in-conftest", "pytest-fixture-in-home", "pytest-autouse", "syntax-error-conftest",
        "home-that-raises"])
def test_fixture_listings_name_every_file_they_could_not_read(tmp_path, cli, path, source, message):
    # The fixtures of the file left out are named with its error, and those of the good files still listed.
    write(tmp_path, {**GOOD_FIXTURES, path: source})
    message = message.format(root=tmp_path)
    summary = "1 file could not be read; what it defines is not in the answer\n"
    listings = [
        (["fixtures"], "tmp_dir\ngood\nelsewhere\n"),
        (["query", "fixtures"], "tmp_dir\ngood\nelsewhere\n"),
        (["query", "fixtures", "--count"], "3 fixtures\n"),
        (["query", "tests", "-E", "uses(good)"], f"{tmp_path}/tests/test_a.py::test_a\n"),
    ]
    for args, listed in listings:
        r = cli(*args, cwd=tmp_path)
        assert (r.stdout, r.returncode) == (listed, 3), (args, r.stdout, r.stderr)
        assert message in r.stderr and r.stderr.endswith(summary), (args, r.stderr)
    tree = cli("query", "fixtures", "--tree", cwd=tmp_path)
    assert tree.returncode == 3 and message in tree.stderr, tree.stderr
    assert "good [test]" in tree.stdout and "elsewhere [test]" in tree.stdout and "bad" not in tree.stdout
    run = cli("run", cwd=tmp_path)
    assert run.returncode == 3 and path in run.stdout + run.stderr, run.stdout + run.stderr
    if "pytest" in source:
        # The listing names pytest's API as the run does, word for word.
        refusal = r.stderr[r.stderr.index("collection error: "):r.stderr.index("\n\n")]
        assert refusal.startswith(f"collection error: {path} uses pytest's API") and message in refusal
        assert refusal in run.stdout, run.stdout
