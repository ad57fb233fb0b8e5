"""A test that exists is run, or the run says why not: a file named on the command line whatever its
name, a unittest suite whatever its classes are called (refused, never skipped in silence), and a
doctest whose examples are all skipped reported as skipped rather than passed. Each case runs cold
and then warm (every cache in place), in one process and on two workers, with the same outcome."""

from __future__ import annotations

import textwrap

import pytest

from cold_and_warm_runs import PLANS, cold_and_warm, write_project


# ----- a file named on the command line ------------------------------------------------------------

CHECKS = {
    "tests/check_login.py": """\
        def test_login():
            assert "user" == "admin"


        def test_logout():
            pass


        class TestSession:
            def test_expiry(self):
                assert 1 + 1 == 3
        """,
    "tests/test_other.py": "def test_other():\n    pass\n",
}


@pytest.mark.parametrize("targets, status, expected", [
    pytest.param(["tests/check_login.py"], 1, {
        "tests/check_login.py::test_login": "failed",
        "tests/check_login.py::test_logout": "passed",
        "tests/check_login.py::TestSession::test_expiry": "failed",
    }, id="file"),
    pytest.param(["tests/check_login.py::test_login"], 1, {"tests/check_login.py::test_login": "failed"},
                 id="node-id"),
    pytest.param(["tests/check_login.py::TestSession::test_expiry"], 1,
                 {"tests/check_login.py::TestSession::test_expiry": "failed"}, id="method-node-id"),
    pytest.param(["tests/check_login.py::test_logout", "tests/test_other.py"], 0, {
        "tests/check_login.py::test_logout": "passed",
        "tests/test_other.py::test_other": "passed",
    }, id="beside-a-matching-file"),
    # A folder still chooses its files by the patterns.
    pytest.param(["tests"], 0, {"tests/test_other.py::test_other": "passed"}, id="folder"),
    pytest.param([], 0, {"tests/test_other.py::test_other": "passed"}, id="whole-project"),
])
@pytest.mark.parametrize("plan", PLANS)
def test_a_file_named_on_the_command_line_is_collected_whatever_its_name(cli, tmp_path, targets, status, expected,
                                                                         plan):
    root = write_project(tmp_path / "p", CHECKS)
    got = cold_and_warm(cli, root, *plan, *targets)
    assert got[:2] == (status, expected), got[2]


@pytest.mark.parametrize("python_files", ['["check_*.py"]', '["*.py"]'])
def test_a_named_file_that_matches_the_configured_patterns_is_collected_once(cli, tmp_path, python_files):
    root = write_project(tmp_path / "p", CHECKS, f"python_files = {python_files}\n")
    # Named, and found again in its folder.
    got = cold_and_warm(cli, root, "--serial", "tests/check_login.py", "tests")
    assert got[:2] == (1, {
        "tests/check_login.py::test_login": "failed",
        "tests/check_login.py::test_logout": "passed",
        "tests/check_login.py::TestSession::test_expiry": "failed",
        **({"tests/test_other.py::test_other": "passed"} if python_files == '["*.py"]' else {}),
    }), got[2]
    assert got[2].count("check_login.py::test_login\n") == 1, got[2]


def test_a_named_fixture_home_is_not_run_as_a_test_file(cli, tmp_path):
    root = write_project(tmp_path / "p", {
        "tests/conftest.py": "import vornale as vor\n\n\n@vor.fixture()\ndef user() -> str:\n    return 'admin'\n\n\n"
                             "def test_not_a_test():\n    assert False\n",
        "tests/check_user.py": "import vornale as vor\n\n\ndef test_user(user: vor.Fixture[str]):\n"
                               "    assert user == 'admin'\n",
    })
    got = cold_and_warm(cli, root, "--serial", "tests/conftest.py", "tests/check_user.py")
    assert got[:2] == (0, {"tests/check_user.py::test_user": "passed"}), got[2]


# ----- unittest suites -----------------------------------------------------------------------------

REFUSAL = ("is a unittest.TestCase; vornale runs plain test classes: write it as a class named Test* without "
           "base classes (or as test_* functions), its setUp and tearDown as fixtures and its self.assert* "
           "calls as assert statements")


@pytest.mark.parametrize("module, refused", [
    pytest.param("import unittest\n\n\nclass LoginTest(unittest.TestCase):\n    def test_login(self):\n"
                 "        self.assertEqual(1, 2)\n", ["LoginTest"], id="suffix-name-alone"),
    pytest.param("import unittest\n\n\nclass TestLogin(unittest.TestCase):\n    def test_login(self):\n"
                 "        self.assertEqual(1, 2)\n", ["TestLogin"], id="prefix-name-alone"),
    pytest.param("from unittest import TestCase\n\n\nclass Checks(TestCase):\n    def test_login(self):\n"
                 "        self.assertEqual(1, 2)\n\n\ndef test_plain():\n    pass\n", ["Checks"],
                 id="any-name-beside-a-plain-test"),
    pytest.param("from tests.base import BaseCase\n\n\nclass LoginTest(BaseCase):\n    def test_login(self):\n"
                 "        pass\n", ["LoginTest"], id="through-a-base-of-the-project"),
    pytest.param("import unittest\n\ntry:\n    import json\nexcept ImportError:\n    pass\nelse:\n"
                 "    class JsonTest(unittest.TestCase):\n        def test_dumps(self):\n            pass\n",
                 ["JsonTest"], id="inside-a-block"),
    pytest.param("import unittest\n\n\nclass ATest(unittest.TestCase):\n    pass\n\n\n"
                 "class BTest(unittest.TestCase):\n    pass\n", ["ATest", "BTest"], id="every-class-at-once"),
])
@pytest.mark.parametrize("plan", PLANS)
def test_every_unittest_class_a_module_defines_is_refused_whatever_its_name(cli, tmp_path, module, refused, plan):
    root = write_project(tmp_path / "p", {
        "tests/__init__.py": "",
        "tests/base.py": "import unittest\n\n\nclass BaseCase(unittest.TestCase):\n    pass\n",
        "tests/test_suite.py": module,
        "tests/test_plain.py": "def test_fine():\n    pass\n",
    })
    status, _, out = cold_and_warm(cli, root, *plan)
    assert status == 3, out
    for name in refused:
        assert f"{root}/tests/test_suite.py::{name} {REFUSAL}" in out, out
    # One error for the module, a line per class.
    assert "  1 collection error\n" in out, out


@pytest.mark.parametrize("module", [
    pytest.param("from unittest import TestCase\n\n\ndef test_plain():\n    pass\n", id="imported-testcase"),
    pytest.param("from tests.base import BaseCase\n\n\ndef test_plain():\n    pass\n", id="imported-subclass"),
    pytest.param("class Helper(dict):\n    pass\n\n\ndef test_plain():\n    assert Helper(a=1)['a'] == 1\n",
                 id="other-derived-class"),
])
def test_a_unittest_class_defined_elsewhere_is_not_the_modules(cli, tmp_path, module):
    root = write_project(tmp_path / "p", {
        "tests/__init__.py": "",
        "tests/base.py": "import unittest\n\n\nclass BaseCase(unittest.TestCase):\n    pass\n",
        "tests/test_suite.py": module,
    })
    got = cold_and_warm(cli, root, "--serial")
    assert got[:2] == (0, {"tests/test_suite.py::test_plain": "passed"}), got[2]


@pytest.mark.parametrize("module, refused", [
    pytest.param("from unittest import TestCase\n\n\nclass Checks(TestCase):\n    def test_login(self):\n"
                 "        pass\n\n\ndef test_plain():\n    pass\n", "Checks", id="beside-a-plain-test"),
    pytest.param("import unittest\n\nException = unittest.TestCase\n\n\nclass LoginError(Exception):\n"
                 "    def test_login(self):\n        pass\n\n\ndef test_plain():\n    pass\n", "LoginError",
                 id="a-builtin-name-rebound"),
    pytest.param("import unittest\n\n\nclass Base(unittest.TestCase):\n    pass\n\n\nclass Login(Base):\n"
                 "    def test_login(self):\n        pass\n\n\ndef test_plain():\n    pass\n", "Base",
                 id="through-a-local-base"),
    pytest.param("print('MODULE IMPORTED')\n\n\nclass LoginError(Exception):\n    pass\n\n\n"
                 "class Expired(LoginError):\n    pass\n\n\ndef test_plain():\n    pass\n", None,
                 id="only-builtin-bases"),
])
@pytest.mark.parametrize("plan", PLANS)
def test_a_selection_never_leaves_out_a_module_that_may_define_a_unittest_class(cli, tmp_path, module, refused,
                                                                                plan):
    # The selection names a test of the unittest class: the pre-scan, which cannot tell a unittest
    # class, must not drop the file for it; a file whose classes derive from builtins alone is
    # still left out unread.
    root = write_project(tmp_path / "p", {"tests/test_suite.py": module,
                                          "tests/test_other.py": "def test_other():\n    pass\n"})
    status, tests, out = cold_and_warm(cli, root, *plan, "-E", "name(test_login) or name(test_other)")
    if refused is None:
        assert (status, tests) == (0, {"tests/test_other.py::test_other": "passed"}), out
        assert "MODULE IMPORTED" not in out
    else:
        assert status == 3, out
        assert f"{root}/tests/test_suite.py::{refused} {REFUSAL}" in out, out


# ----- doctests whose examples are all skipped -----------------------------------------------------

DOCTESTS = '''\
    def all_skipped():
        """
        >>> all_skipped()  # doctest: +SKIP
        'never checked'
        >>> 1 / 0  # doctest: +SKIP
        """


    def some_skipped():
        """
        >>> 1 + 1  # doctest: +SKIP
        3
        >>> 2 + 2
        4
        """


    def skipped_beside_a_failure():
        """
        >>> 1 + 1  # doctest: +SKIP
        3
        >>> 2 + 2
        5
        """


    def skip_turned_off():
        """
        >>> 1 + 1  # doctest: +SKIP, -SKIP
        3
        """
'''


@pytest.mark.parametrize("plan", PLANS)
def test_a_doctest_whose_every_example_is_skipped_is_reported_skipped(cli, tmp_path, plan):
    root = write_project(tmp_path / "p", {"pkg/__init__.py": "", "pkg/docs.py": DOCTESTS,
                                          "tests/test_x.py": "def test_x():\n    pass\n"},
                         '\n[tool.vornale.doctest]\nscope = "public"\n')
    status, tests, out = cold_and_warm(cli, root, *plan)
    assert status == 1, out
    assert {k: v for k, v in tests.items() if "<doctest>" in k} == {
        "pkg/docs.py::<doctest>docs.all_skipped": "skipped",
        "pkg/docs.py::<doctest>docs.some_skipped": "passed",
        "pkg/docs.py::<doctest>docs.skipped_beside_a_failure": "failed",
        "pkg/docs.py::<doctest>docs.skip_turned_off": "failed",
    }, out


# ----- marks a test class sets in its body -----------------------------------------------------------

@pytest.mark.parametrize("plan", PLANS)
@pytest.mark.parametrize("where", ["class TestA:", "class TestOuter:\n    class TestA:"], ids=["class", "nested"])
def test_a_vor_mark_in_a_class_body_is_refused_by_name_not_dropped(cli, tmp_path, where, plan):
    indent = " " * (4 * where.count(":"))
    body = textwrap.indent('vor_mark = vor.mark.skip(reason="not yet")\n\ndef test_x(self):\n    pass\n', indent)
    root = write_project(tmp_path / "p", {"tests/test_a.py": "import vornale as vor\n\n\n" + where + "\n" + body
                                          + "\n\ndef test_plain():\n    pass\n"})
    status, tests, out = cold_and_warm(cli, root, *plan)
    assert status == 3, out
    assert "TestA sets vor_mark in its body, which is read only at module level" in out
    assert "@vor.mark.NAME above class TestA" in out
    assert not any(s == "passed" and "TestA" in node for node, s in tests.items()), tests
