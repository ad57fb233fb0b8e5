"""bench/convert_suite.py rewrites a suite that uses pytest's API into one both runners run alike: the
rewritten tree runs under vornale without a pytest habit named, and every test ends there as under
pytest."""

import importlib.util
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

CONVERT = Path(__file__).resolve().parents[2] / "bench" / "convert_suite.py"

SUITE = '''import sys
import unittest
from unittest import TestCase, skipIf

import pytest


@pytest.fixture
def made_here():
    return 1


@pytest.mark.parametrize("n", [1, 2, pytest.param(3, marks=pytest.mark.xfail)])
@pytest.mark.parametrize(("a", "b"), [(1, 1), (2, 2)])
def test_grid(n, a, b):
    if n == 2:
        a = 0  # the next case must not see it
    assert n < 3 and b == a or n == 2


@pytest.mark.parametrize("word", ["x", "yy"])
def test_fails_on_one_case(word):
    assert len(word) == 1


@pytest.mark.skipif(sys.platform != "nowhere", reason="never here")
def test_guarded():
    assert False


@pytest.mark.skip(reason="left out")
def test_skipped():
    assert False


def test_uses_a_fixture_of_the_file(made_here):
    assert made_here == 1


def test_made_by_the_rules(runner, tmp_path):
    assert runner == "made" and tmp_path.is_dir()


def test_calls_skip():
    pytest.skip("not today")
    assert False


class ArithmeticTests(TestCase):
    def test_equal(self):
        self.assertEqual(1 + 1, 2)

    def test_sub_tests(self):
        for i in range(3):
            with self.subTest(i=i):
                self.assertLess(i, 3)

    @skipIf(True, "never")
    def test_skipped_by_unittest(self):
        self.fail("ran")

    def test_raises(self):
        with self.assertRaises(ZeroDivisionError):
            1 / 0


class DerivedTests(ArithmeticTests):
    def test_more(self):
        self.assertTrue(isinstance(self, ArithmeticTests))
'''


def convert(tmp_path: Path) -> Path:
    found = importlib.util.spec_from_file_location("convert_suite", CONVERT)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    try:
        found.loader.exec_module(module)
        root = tmp_path / "p"
        (root / "tests").mkdir(parents=True)
        (root / "pyproject.toml").write_text("[tool.vornale]\n")
        (root / "tests" / "conftest.py").write_text("def pytest_configure(config):\n    pass\n")
        (root / "tests" / "test_suite.py").write_text(SUITE)
        module.convert_tree(root, ("tests",), module.Rules(drop=("tests/conftest.py",),
                                                            fixtures=(("runner", "runner = 'made'"),)))
    finally:
        del sys.modules[found.name]
    return root


def outcomes(report: Path) -> dict[str, str]:
    found = {}
    for case in ET.parse(report).iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        found[f"{case.get('classname')}::{case.get('name')}"] = kinds[0] if kinds else "passed"
    return found


def test_a_rewritten_suite_ends_every_test_alike_under_both_runners(cli, tmp_path):
    root = convert(tmp_path)
    assert not (root / "tests" / "conftest.py").exists()
    env = {**os.environ, "PYTHONPATH": str(root)}
    pytest_run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests",
                                 "--junit-xml", "pytest.xml"], cwd=root, env=env, capture_output=True, text=True)
    vornale_run = cli("run", "--serial", "tests", "--junit-xml", "vornale.xml", cwd=root, env={"PYTHONPATH": str(root)})
    assert "pytest's API" not in vornale_run.stdout + vornale_run.stderr, vornale_run.stdout
    by_pytest, by_vornale = outcomes(root / "pytest.xml"), outcomes(root / "vornale.xml")
    assert by_vornale == by_pytest, (pytest_run.stdout, vornale_run.stdout)
    # Each stacked parametrize is one looping test; a marked case, a skipped test and the file's own
    # fixture's test are left out, the rest run.
    assert by_pytest == {
        "tests.test_suite::test_grid": "passed",
        "tests.test_suite::test_fails_on_one_case": "failure",
        "tests.test_suite::test_guarded": "passed",
        "tests.test_suite::test_made_by_the_rules": "passed",
        "tests.test_suite::test_calls_skip": "passed",
        "tests.test_suite.TestArithmeticTests::test_equal": "passed",
        "tests.test_suite.TestArithmeticTests::test_sub_tests": "passed",
        "tests.test_suite.TestArithmeticTests::test_skipped_by_unittest": "passed",
        "tests.test_suite.TestArithmeticTests::test_raises": "passed",
        "tests.test_suite.TestDerivedTests::test_equal": "passed",
        "tests.test_suite.TestDerivedTests::test_sub_tests": "passed",
        "tests.test_suite.TestDerivedTests::test_skipped_by_unittest": "passed",
        "tests.test_suite.TestDerivedTests::test_raises": "passed",
        "tests.test_suite.TestDerivedTests::test_more": "passed",
    }, by_pytest
