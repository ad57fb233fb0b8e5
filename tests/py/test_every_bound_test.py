"""Every test a module binds runs, or the run names it: a test class nested in a test class is collected
as pytest collects it, a unittest class the module imports or gets from a factory is refused like one it
defines, and pytest's API spelt another way (a mark through an alias, `pytestmark` inside a block, a
source in another encoding, xunit set-up under unittest's names or in a package) is named. Each case runs
cold and then warm (every cache in place), in one process and on two workers, with the same outcome."""

from __future__ import annotations

import pytest

from cold_and_warm_runs import PLANS, cold_and_warm, run, write_project


# ----- a test class nested in a test class -----------------------------------------------------------

NESTED = """\
    import vornale as vor


    class TestOuter:
        def test_outer(self):
            pass

        class TestInner:
            def test_inner(self):
                assert 1 == 2

            class TestDeepest:
                def test_deepest(self):
                    assert "a" == "b"

        # Not named as a test class: pytest leaves it, and so does vornale.
        class Helper:
            def test_never(self):
                raise AssertionError("a helper class is no test")


    @vor.mark.skip(reason="later")
    class TestSkipped:
        class TestInner:
            def test_inherits_the_skip(self):
                assert False
    """

OUTER = "tests/test_nested.py::TestOuter"
INNER = f"{OUTER}::TestInner::test_inner"
DEEPEST = f"{OUTER}::TestInner::TestDeepest::test_deepest"
SKIPPED = "tests/test_nested.py::TestSkipped::TestInner::test_inherits_the_skip"


@pytest.mark.parametrize("targets, expected", [
    pytest.param([], {f"{OUTER}::test_outer": "passed", INNER: "failed", DEEPEST: "failed", SKIPPED: "skipped"},
                 id="whole-project"),
    pytest.param([INNER], {INNER: "failed"}, id="node-id"),
    pytest.param([DEEPEST], {DEEPEST: "failed"}, id="deepest-node-id"),
    pytest.param([f"{OUTER}::TestInner"], {INNER: "failed", DEEPEST: "failed"}, id="inner-class"),
    pytest.param(["-E", "name(test_deepest)"], {DEEPEST: "failed"}, id="expression"),
])
@pytest.mark.parametrize("plan", PLANS)
def test_a_nested_test_class_is_collected_as_pytest_collects_it(cli, tmp_path, targets, expected, plan):
    root = write_project(tmp_path / "p", {"tests/test_nested.py": NESTED})
    status, tests, out = cold_and_warm(cli, root, *plan, *targets)
    assert (status, tests) == (1, expected), out


@pytest.mark.parametrize("plan", PLANS)
def test_a_nested_test_class_is_counted_queried_and_rerun_by_last_failures(cli, tmp_path, plan):
    root = write_project(tmp_path / "p", {"tests/test_nested.py": NESTED})
    r = cli("query", "tests", cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    assert [line.removeprefix(f"{root}/") for line in r.stdout.split()] == [
        f"{OUTER}::test_outer", INNER, DEEPEST, SKIPPED], r.stdout
    counted = cli("query", "tests", "--count", cwd=root)
    assert counted.stdout.split() == ["4", "tests"], counted.stdout + counted.stderr
    status, _, out = run(cli, root, *plan)
    assert status == 1, out
    assert (1, {INNER: "failed", DEEPEST: "failed"}) == run(cli, root, *plan, "--lf")[:2]


@pytest.mark.parametrize("expression", ["name(TestInner)", "name(test_deepest)", "name(/TestOuter::TestInner::/)",
                                        "name(=test_outer)", "mark(skip)", "name(Skipped) | name(test_inner)"])
@pytest.mark.parametrize("plan", PLANS)
def test_an_expression_and_its_negation_together_select_every_nested_test(cli, tmp_path, expression, plan):
    root = write_project(tmp_path / "p", {"tests/test_nested.py": NESTED})
    everything = run(cli, root, *plan)[1]
    assert len(everything) == 4, everything
    for label in ("cold", "warm"):
        chosen = run(cli, root, *plan, "-E", expression)[1]
        rest = run(cli, root, *plan, "-E", f"!({expression})")[1]
        assert not set(chosen) & set(rest), label
        assert {**chosen, **rest} == everything, label


# ----- unittest classes the module binds without defining them ---------------------------------------

SHARED = """\
    import unittest


    class SharedChecks(unittest.TestCase):
        def test_shared(self):
            self.assertEqual(1, 2)


    class BaseCase(unittest.TestCase):
        pass
    """

# A class whose `TestCase` attribute makes a unittest class on first use, as property-testing libraries
# offer their state machines to unittest.
MACHINES = """\
    import unittest


    class _TestCaseOf:
        def __get__(self, instance, owner):
            made = owner.__dict__.get("_made")
            if made is None:
                class MachineTestCase(unittest.TestCase):
                    def runTest(self):
                        owner().run()

                MachineTestCase.__qualname__ = owner.__qualname__ + ".TestCase"
                made = owner._made = MachineTestCase
            return made


    class RuleBasedStateMachine:
        TestCase = _TestCaseOf()

        def run(self):
            self.step()


    class Workflow:
        TestCase = _TestCaseOf()

        def run(self):
            assert False, "the workflow breaks"
    """

REFUSAL = "is a unittest.TestCase; vornale runs plain test classes"


@pytest.mark.parametrize("module, refused, advice", [
    pytest.param("from shared_checks import SharedChecks\n", "SharedChecks", "imported from shared_checks",
                 id="imported-alone"),
    pytest.param("from shared_checks import SharedChecks as Checks\n\n\ndef test_plain():\n    pass\n", "Checks",
                 "imported from shared_checks", id="imported-beside-a-plain-test"),
    pytest.param("import shared_checks\n\nSharedChecks = shared_checks.SharedChecks\n", "SharedChecks",
                 "imported from shared_checks", id="bound-by-assignment"),
    pytest.param("from machines import RuleBasedStateMachine\n\n\nclass CounterMachine(RuleBasedStateMachine):\n"
                 "    def step(self):\n        assert False\n\n\nCounterTests = CounterMachine.TestCase\n",
                 "CounterTests", "def test_counter_machine(): run_state_machine_as_test(CounterMachine)",
                 id="state-machine-factory"),
    pytest.param("import unittest\n\n\nclass TestOuter:\n    def test_plain(self):\n        pass\n\n"
                 "    class Checks(unittest.TestCase):\n        def test_inner(self):\n"
                 "            self.assertEqual(1, 2)\n", "TestOuter::Checks", "write it as a class named Test*",
                 id="held-by-a-test-class"),
    pytest.param("from machines import Workflow\n\nWorkflowTests = Workflow.TestCase\n", "WorkflowTests",
                 "write a test function that runs what it runs", id="other-factory"),
])
@pytest.mark.parametrize("plan", PLANS)
def test_a_unittest_class_the_module_binds_is_refused_however_it_came(cli, tmp_path, module, refused, advice,
                                                                     plan):
    root = write_project(tmp_path / "p", {
        "tests/shared_checks.py": SHARED,
        "tests/machines.py": MACHINES,
        "tests/test_suite.py": module,
        "tests/test_plain.py": "def test_fine():\n    pass\n",
    })
    status, _, out = cold_and_warm(cli, root, *plan)
    assert status == 3, out
    assert f"{root}/tests/test_suite.py::{refused} {REFUSAL}" in out, out
    assert advice in out, out


@pytest.mark.parametrize("module, expected", [
    pytest.param("from unittest import TestCase\n\n\ndef test_plain():\n    pass\n",
                 {"tests/test_suite.py::test_plain": "passed"}, id="unittest-testcase-itself"),
    pytest.param("import unittest\n\nTestCase = unittest.TestCase\n\n\ndef test_plain():\n    pass\n",
                 {"tests/test_suite.py::test_plain": "passed"}, id="testcase-itself-rebound"),
    pytest.param("class TestCase:\n    def test_own(self):\n        pass\n",
                 {"tests/test_suite.py::TestCase::test_own": "passed"}, id="project-class-named-testcase"),
    pytest.param("from shared_checks import BaseCase\n\n\ndef test_plain():\n    pass\n",
                 {"tests/test_suite.py::test_plain": "passed"}, id="imported-base-without-tests"),
])
@pytest.mark.parametrize("plan", PLANS)
def test_a_module_that_binds_no_unittest_tests_still_runs(cli, tmp_path, module, expected, plan):
    root = write_project(tmp_path / "p", {"tests/shared_checks.py": SHARED, "tests/test_suite.py": module})
    got = cold_and_warm(cli, root, *plan)
    assert got[:2] == (0, expected), got[2]


# ----- pytest's API spelt another way ----------------------------------------------------------------

# Each module's skipped or expected-to-fail test passes when run: run unmarked it ends green.
API_FORMS = [
    pytest.param({"tests/test_api.py": """\
        import sys

        import pytest

        requires_tzdata = pytest.mark.skipif(sys.platform != "nowhere", reason="no tzdata")


        @requires_tzdata
        def test_zone():
            pass
        """}, ['tests/test_api.py:5: requires_tzdata = pytest.mark.skipif(sys.platform != "nowhere", '
              'reason="no tzdata") -> requires_tzdata = vor.mark.skip(sys.platform != "nowhere", '
              'reason="no tzdata")',
              "tests/test_api.py:8: @requires_tzdata -> "], id="alias-of-a-skipif"),
    pytest.param({"tests/test_api.py": """\
        import pytest

        mark = pytest.mark


        @mark.skip(reason="flaky")
        def test_network():
            pass
        """}, ['tests/test_api.py:6: @mark.skip(reason="flaky") -> @vor.mark.skip(reason="flaky")'],
        id="alias-of-the-mark-namespace"),
    pytest.param({"tests/test_api.py": """\
        import pytest

        known_bug = pytest.mark.xfail(strict=True)


        @known_bug
        def test_rounding():
            pass
        """}, ["tests/test_api.py:3: known_bug = pytest.mark.xfail(strict=True) -> known_bug = "
              "vor.mark.xfail(strict=True)", "tests/test_api.py:6: @known_bug -> "], id="alias-of-a-strict-xfail"),
    pytest.param({"tests/marks.py": 'import pytest\n\nslow = pytest.mark.skip(reason="slow")\n',
                  "tests/test_api.py": "from marks import slow\n\n\n@slow\ndef test_slow():\n    pass\n"},
                 ["tests/test_api.py::test_slow carries pytest's mark skip"], id="alias-from-a-helper-module"),
    pytest.param({"tests/test_api.py": """\
        import pytest


        def needs(feature):
            return pytest.mark.skipif(True, reason=f"needs {feature}")


        @needs("tzdata")
        def test_zone():
            pass
        """}, ["tests/test_api.py::test_zone carries pytest's mark skipif -> @vor.mark.skip(True, "
              "reason='needs tzdata')"], id="mark-made-by-a-helper-function"),
    pytest.param({"tests/test_api.py": "# -*- coding: latin-1 -*-\nimport pytest\n\nNAME = 'caf\xe9'\n"
                                       "known_bug = pytest.mark.xfail(strict=True)\n\n\n"
                                       "@known_bug\ndef test_menu():\n    pass\n".encode("latin-1")},
                 ["tests/test_api.py:5: known_bug = pytest.mark.xfail(strict=True) -> known_bug = "
                  "vor.mark.xfail(strict=True)", "tests/test_api.py:8: @known_bug -> "],
                 id="latin-1-source-with-an-alias"),
    pytest.param({"tests/test_api.py": """\
        import sys

        import pytest

        if sys.platform != "nowhere":
            pytestmark = pytest.mark.skip(reason="elsewhere")


        def test_here():
            pass
        """}, ['tests/test_api.py:6: pytestmark -> vor_mark = vor.mark.skip(reason="elsewhere")'],
        id="pytestmark-under-if"),
    pytest.param({"tests/test_api.py": """\
        import pytest

        try:
            import no_such_module_anywhere
        except ImportError:
            pytestmark = [pytest.mark.skip(reason="optional")]


        def test_optional():
            pass
        """}, ['tests/test_api.py:6: pytestmark -> vor_mark = [vor.mark.skip(reason="optional")]'],
        id="pytestmark-under-try"),
    pytest.param({"tests/test_api.py": """\
        import sys

        from pytest import mark


        class TestSlow:
            if sys.platform != "nowhere":
                pytestmark = mark.skip(reason="slow")

            def test_slow(self):
                pass
        """}, ['tests/test_api.py:8: pytestmark -> @vor.mark.skip(reason="slow") on the class'],
        id="pytestmark-in-a-class"),
    pytest.param({"tests/test_api.py": "# -*- coding: latin-1 -*-\nimport pytest\n\nNAME = 'caf\xe9'\n\n\n"
                                       "@pytest.mark.skip(reason='later')\ndef test_menu():\n    pass\n"
                  .encode("latin-1")},
                 ["tests/test_api.py:7: @pytest.mark.skip(reason='later') -> @vor.mark.skip(reason='later')"],
                 id="latin-1-source"),
    pytest.param({"tests/test_api.py": """\
        import os


        def setUpModule():
            os.environ["READY"] = "1"


        def tearDownModule():
            os.environ.pop("READY")


        def test_ready():
            pass
        """}, ["tests/test_api.py:4: def setUpModule(...) -> vornale never calls it",
              "tests/test_api.py:8: def tearDownModule(...) -> vornale never calls it"], id="unittest-module-set-up"),
    pytest.param({"tests/pkg/__init__.py": """\
        def setup_module():
            print("package set up")


        def teardown_module():
            print("package torn down")
        """, "tests/pkg/test_api.py": "def test_in_package():\n    pass\n"},
        ["tests/pkg/__init__.py:1: def setup_module(...) -> vornale never calls it",
         "tests/pkg/__init__.py:5: def teardown_module(...) -> vornale never calls it"], id="package-set-up"),
    pytest.param({"tests/pkg/__init__.py": "def setUpModule():\n    pass\n",
                  "tests/pkg/test_api.py": "def test_in_package():\n    pass\n"},
                 ["tests/pkg/__init__.py:1: def setUpModule(...) -> vornale never calls it"],
                 id="package-unittest-set-up"),
]


@pytest.mark.parametrize("files, named", API_FORMS)
@pytest.mark.parametrize("plan", PLANS)
def test_pytest_api_spelt_another_way_is_named(cli, tmp_path, files, named, plan):
    root = write_project(tmp_path / "p", {**files, "tests/test_plain.py": "def test_fine():\n    pass\n"})
    status, tests, out = cold_and_warm(cli, root, *plan)
    assert status == 3, out
    missing = [line for line in named if line not in out]
    assert missing == [], out
    assert not any(name.startswith(("tests/test_api.py", "tests/pkg/")) for name in tests), tests


@pytest.mark.parametrize("plan", PLANS)
def test_a_fixture_named_as_pytest_set_up_is_vornales_own(cli, tmp_path, plan):
    # The advice says to write the set-up as a fixture: kept under pytest's name, it is no habit.
    root = write_project(tmp_path / "p", {
        "tests/pkg/__init__.py": "",
        "tests/pkg/__fixtures__.py": """\
            import os

            import vornale as vor


            @vor.fixture(lifetime="package", autouse=True)
            def setup_module():
                os.environ["PACKAGE_READY"] = "1"
                yield
            """,
        "tests/pkg/test_set_up.py": """\
            import os

            import vornale as vor

            READY = []


            @vor.fixture(lifetime="module", autouse=True)
            def setUpModule():
                READY.append("module")
                yield


            def test_ready():
                assert os.environ.get("PACKAGE_READY") == "1" and READY == ["module"]
            """,
    })
    got = cold_and_warm(cli, root, *plan)
    assert got[:2] == (0, {"tests/pkg/test_set_up.py::test_ready": "passed"}), got[2]


@pytest.mark.parametrize("plan", PLANS)
def test_a_selection_never_leaves_out_a_module_that_imports_a_unittest_class(cli, tmp_path, plan):
    # The selection names a test of the imported class: the file must be imported, and refused, rather
    # than left out on its visible tests.
    root = write_project(tmp_path / "p", {
        "tests/shared_checks.py": SHARED,
        "tests/test_suite.py": "from shared_checks import SharedChecks\n\n\ndef test_plain():\n    pass\n",
        "tests/test_other.py": "def test_other():\n    pass\n",
    })
    status, _, out = cold_and_warm(cli, root, *plan, "-E", "name(test_shared) or name(test_other)")
    assert status == 3, out
    assert f"{root}/tests/test_suite.py::SharedChecks {REFUSAL}" in out, out
