"""The user's code is left as it is: only test modules and the fixture homes of the test tree are
rewritten, rewritten asserts keep nothing alive, unittest classes are refused with a clear error, each
problem is reported once with its place, and text that is not valid Unicode is shown, never lost."""

from __future__ import annotations

import json
import os
import textwrap
from pathlib import Path

import pytest

MODES = [pytest.param([], id="default"), pytest.param(["-n", "2"], id="workers"),
         pytest.param(["--serial"], id="serial")]


def write_project(root: Path, files: dict[str, str]) -> Path:
    root.mkdir(parents=True, exist_ok=True)
    files = {"pyproject.toml": "[tool.vornale]\n", **files}
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root.resolve()


def statuses(root: Path, *args: str, cli) -> tuple[object, dict[str, str]]:
    """The run's result and each test's status by node id relative to the root."""
    r = cli(*args, "--json", "r.json", cwd=root)
    report = root / "r.json"
    tests = json.loads(report.read_text())["results"]["tests"] if report.exists() else []
    return r, {t["name"].removeprefix(f"{root}/"): t["status"] for t in tests}


# ----- only test code is rewritten ---------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
def test_library_with_its_own_asserts_and_a_test_package_inside(project, cli, mode):
    root = project("own_asserts_lib")
    r, tests = statuses(root, *mode, cli=cli)
    assert tests == {
        "mylib/__init__.py::<doctest>__init__.check": "passed",
        "mylib/core.py::<doctest>core.double": "passed",
        "mylib/tests/sub/test_sub.py::test_fixture_home_is_test_code": "passed",
        "mylib/tests/test_lib.py::test_library_asserts_raise_plain_assertion_error": "passed",
        "mylib/tests/test_lib.py::test_library_is_the_imported_one": "passed",
        "mylib/tests/test_lib.py::test_library_namespace_is_untouched": "passed",
        "mylib/tests/test_lib.py::test_own_asserts_stay_rich": "failed",
    }, r.stdout + r.stderr
    # The test module's own assert still reports both sides.
    assert "- left:  4" in r.stdout and "+ right: 5" in r.stdout
    assert r.returncode == 1


def test_package_init_is_rewritten_only_when_it_declares_fixtures(tmp_path, cli):
    root = write_project(tmp_path / "p", {
        "tests/__init__.py": "def helper(x):\n    assert x\n",
        "tests/fx/__init__.py": """\
            import vornale as vor

            @vor.fixture(lifetime="module")
            def token() -> str:
                return "t"
            """,
        "tests/fx/test_fx.py": """\
            import tests
            import tests.fx
            from vornale import Fixture

            def test_fixture_home_rewritten(token: Fixture[str]):
                assert token == "t"
                assert "_VornaleAssertionError" in vars(tests.fx)

            def test_plain_package_untouched():
                assert "_VornaleAssertionError" not in vars(tests)
                try:
                    tests.helper(0)
                except AssertionError as error:
                    assert type(error) is AssertionError
            """,
    })
    r, tests = statuses(root, cli=cli)
    assert set(tests.values()) == {"passed"} and len(tests) == 2, r.stdout + r.stderr


# ----- rewritten asserts keep no references alive ---------------------------------------------

ALIVE = """\
o = Obj()
r = weakref.ref(o)
assert r() is o, "alive"
assert r()
del o
gc.collect()
assert r() is None
"""


def test_rewritten_asserts_keep_no_references_alive(tmp_path, cli):
    body = textwrap.indent(ALIVE, "    ")
    root = write_project(tmp_path / "p", {"tests/test_refs.py": f"""\
import enum
import gc
import weakref


class Obj:
    pass


{ALIVE}
MODULE_DONE = True


class Holder:
{body}
    done = True


def test_module_level():
    assert MODULE_DONE
    assert not [n for n in globals() if n.startswith("_vornale_") and n != "_vornale_no_rhs"]


def test_class_body():
    assert Holder.done
    assert not [n for n in vars(Holder) if "vornale" in n]


def test_function():
{body}


def test_loop_and_conditional_binding():
    refs = []
    for i in range(3):
        o = Obj()
        refs.append(weakref.ref(o))
        assert refs[-1]() is o
        if i % 2:
            assert o
        del o
    try:
        assert Obj() == (1 / 0)
    except ZeroDivisionError:
        pass
    while True:
        assert refs
        break
    else:
        assert False
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


class Color(enum.Enum):
    RED = 1
    GREEN = 2
    assert RED == 1
    assert GREEN


def test_enum_body_adds_no_member():
    assert [c.name for c in Color] == ["RED", "GREEN"]
"""})
    r, tests = statuses(root, cli=cli)
    assert tests and set(tests.values()) == {"passed"}, r.stdout + r.stderr
    assert len(tests) == 5


# ----- unittest classes are refused ----------------------------------------------------------

def test_unittest_test_case_is_a_collection_error(tmp_path, cli):
    root = write_project(tmp_path / "p", {"tests/test_ut.py": """\
        import unittest
        from unittest import TestCase

        class TestOld(unittest.TestCase):
            def setUp(self):
                self.value = 1

            def test_value(self):
                self.assertEqual(self.value, 1)

            @unittest.skip("not now")
            def test_skipped(self):
                pass

        class TestPlain:
            def test_ok(self):
                assert True
        """})
    r = cli(cwd=root)
    assert r.returncode == 3, r.stdout + r.stderr
    assert (f"collection error: {root}/tests/test_ut.py::TestOld is a unittest.TestCase; vornale runs plain "
            f"test classes: write it as a class named Test* without base classes (or as test_* functions), its "
            f"setUp and tearDown as fixtures and its self.assert* calls as assert statements") in r.stdout
    # The imported TestCase itself is not a test class of the module.
    assert "::TestCase" not in r.stdout


# ----- each problem once, with its place ------------------------------------------------------

BROKEN_TEARDOWNS = {
    "pyproject.toml": '[tool.vornale]\ntestpaths = ["tests"]\n',
    "tests/__fixtures__.py": """\
        import vornale as vor

        @vor.fixture(lifetime="process")
        def proc() -> int:
            yield 1
            raise RuntimeError("process teardown broke")

        @vor.fixture(lifetime="task")
        def task_res() -> int:
            yield 2
            raise RuntimeError("task teardown broke")
        """,
    "tests/pkg/__fixtures__.py": """\
        import vornale as vor

        @vor.fixture(lifetime="package")
        def pkg_res() -> int:
            yield 3
            raise RuntimeError("package teardown broke")

        @vor.fixture(lifetime="module")
        def mod_res() -> int:
            yield 4
            raise RuntimeError("module teardown broke")
        """,
    "tests/pkg/test_all.py": """\
        from vornale import Fixture

        def test_uses_all(proc: Fixture[int], task_res: Fixture[int], pkg_res: Fixture[int],
                          mod_res: Fixture[int]):
            assert (proc, task_res, pkg_res, mod_res) == (1, 2, 3, 4)
        """,
}


@pytest.mark.parametrize("mode", MODES)
def test_failing_teardown_is_reported_once_per_boundary(tmp_path, cli, mode):
    root = write_project(tmp_path / "p", BROKEN_TEARDOWNS)
    r = cli(*mode, "--warnings", cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    for lifetime in ("module", "package", "task", "process"):
        text = f"failed during teardown: RuntimeError: {lifetime} teardown broke"
        assert r.stdout.count(text) == 1, (lifetime, r.stdout)
    assert "FixtureTeardownError" not in r.stdout
    heads = [line.split("┌─ ", 1)[1] for line in r.stdout.splitlines() if "┌─ " in line]
    assert heads == [f"end_module({root}/tests/pkg/test_all.py)", f"end_package({root}/tests/pkg)", "end_task",
                     "end_process"]


@pytest.mark.parametrize("mode", MODES)
def test_fixture_home_that_fails_to_import_is_named(tmp_path, cli, mode):
    root = write_project(tmp_path / "p", {
        "tests/sub/__fixtures__.py": """\
            import vornale as vor

            raise ValueError("boom in home")

            @vor.fixture
            def never() -> int:
                return 1
            """,
        "tests/sub/test_a.py": "def test_a():\n    pass\n",
    })
    r = cli(*mode, cwd=root)
    assert r.returncode != 0
    assert f"collection error in {root}/tests/sub/__fixtures__.py:\nValueError: boom in home\n" in r.stdout


def test_missing_fixture_says_where_it_is_defined_and_never_suggests_itself(tmp_path, cli):
    root = write_project(tmp_path / "p", {
        "tests/a/__fixtures__.py": """\
            import vornale as vor

            @vor.fixture
            def hidden() -> int:
                return 3
            """,
        "tests/a/test_a.py": """\
            from vornale import Fixture
            import vornale as vor

            @vor.fixture
            def local_only() -> int:
                return 5

            def test_a(hidden: Fixture[int], local_only: Fixture[int]):
                assert hidden == 3
            """,
        "tests/b/test_b.py": """\
            from vornale import Fixture

            def test_hidden(hidden: Fixture[int]):
                pass

            def test_local(local_only: Fixture[int]):
                pass

            def test_typo(hiden: Fixture[int]):
                pass
            """,
    })
    r = cli(cwd=root)
    assert r.returncode != 0
    assert (f"  {root}/tests/b/test_b.py::test_hidden - fixture 'hidden' not found: it is defined in "
            f"{root}/tests/a/__fixtures__.py:4, which is not visible from {root}/tests/b\n") in r.stdout
    assert (f"  {root}/tests/b/test_b.py::test_local - fixture 'local_only' not found: it is defined in "
            f"{root}/tests/a/test_a.py:5, which is not visible from {root}/tests/b\n") in r.stdout
    assert f"  {root}/tests/b/test_b.py::test_typo - fixture 'hiden' not found (did you mean 'hidden'?)\n" in r.stdout
    assert "did you mean 'hidden'?)" in r.stdout and r.stdout.count("did you mean") == 1
    # Run alone, tests/b never registers tests/a's fixtures; the source still tells where they are.
    alone = cli("tests/b", cwd=root)
    assert alone.returncode != 0
    assert (f"  {root}/tests/b/test_b.py::test_hidden - fixture 'hidden' not found: it is defined in "
            f"{root}/tests/a/__fixtures__.py:4, which is not visible from {root}/tests/b\n") in alone.stdout
    assert (f"  {root}/tests/b/test_b.py::test_local - fixture 'local_only' not found: it is defined in "
            f"{root}/tests/a/test_a.py:5, which is not visible from {root}/tests/b\n") in alone.stdout


# ----- query sees every fixture the run sees ----------------------------------------------------

def test_query_sees_fixtures_defined_in_test_modules_and_package_inits(tmp_path, cli):
    root = write_project(tmp_path / "p", {
        "pyproject.toml": '[tool.vornale]\ntestpaths = ["tests"]\n',
        "tests/__fixtures__.py": """\
            import vornale as vor

            @vor.fixture
            def shared_one() -> int:
                return 1
            """,
        "tests/pkg/__init__.py": """\
            import vornale as vor

            @vor.fixture(lifetime="package")
            def from_init() -> int:
                return 2
            """,
        "tests/pkg/test_m.py": """\
            import vornale as vor

            @vor.fixture
            def local_only(shared_one: vor.Fixture[int]) -> int:
                \"\"\"Only for this module.\"\"\"
                return shared_one + 4

            def test_m(local_only: vor.Fixture[int], from_init: vor.Fixture[int]):
                assert local_only == 5
            """,
    })
    run = cli(cwd=root)
    assert run.returncode == 0, run.stdout + run.stderr
    listed = cli("query", "fixtures", cwd=root)
    assert listed.returncode == 0, listed.stderr
    assert sorted(listed.stdout.split()) == ["from_init", "local_only", "shared_one", "tmp_dir"]
    detail = cli("query", "fixtures", "--detail", "local_only", cwd=root)
    assert detail.returncode == 0, detail.stderr
    assert "Only for this module." in detail.stdout
    assert f"source:       {root}/tests/pkg/test_m.py" in detail.stdout
    tree = cli("query", "fixtures", "--tree", cwd=root)
    assert tree.returncode == 0, tree.stderr
    assert f"{root}/tests/pkg/test_m.py\n└── local_only [test] -> int\n" in tree.stdout
    assert f"{root}/tests/pkg/__init__.py\n└── from_init [package] -> int\n" in tree.stdout


# ----- text that is not valid Unicode -------------------------------------------------------------

SURROGATES = r'''
import vornale as vor


def test_skip_reason():
    vor.skip("reason \udcff here")


def test_fail_message():
    raise ValueError("bad \ud800 text")


def test_assert_message():
    assert 1 == 2, "msg \udc80 x"


@vor.mark.parametrize(v=[vor.param(1, id="id\udcffx"), "s\ud800"])
def test_param(v):
    assert v == 1
'''


def test_lone_surrogates_are_shown_alike_in_process_and_on_workers(tmp_path, cli):
    root = write_project(tmp_path / "p", {"tests/test_u.py": SURROGATES})
    seen = {}
    for mode in (["--serial"], ["-n", "2"]):
        r = cli(*mode, "--json", "r.json", cwd=root)
        assert "UnicodeEncodeError" not in r.stdout + r.stderr
        tests = json.loads((root / "r.json").read_text())["results"]["tests"]
        seen[mode[0]] = {t["name"].removeprefix(f"{root}/"): (t["status"], t.get("message", "")) for t in tests}
    assert seen["--serial"] == seen["-n"]
    assert seen["--serial"] == {
        "tests/test_u.py::test_skip_reason": ("skipped", "reason \\udcff here"),
        "tests/test_u.py::test_fail_message": ("failed", "ValueError: bad \\ud800 text"),
        "tests/test_u.py::test_assert_message": ("failed", "msg \\udc80 x"),
        "tests/test_u.py::test_param[id\\udcffx]": ("passed", ""),
        "tests/test_u.py::test_param[v1]": ("failed", "assert 's\\ud800' == 1"),
    }
    # The id as shown is the id a run takes back (a backslash in a target is written doubled).
    again = cli("tests/test_u.py::test_param[id\\\\udcffx]", cwd=root)
    assert again.returncode == 0 and "1 passed" in again.stdout, again.stdout + again.stderr


def test_test_files_under_names_that_are_not_utf8_are_named(tmp_path, cli):
    root = write_project(tmp_path / "p", {"tests/ok/test_ok.py": "def test_ok():\n    pass\n"})
    bad_dir = os.path.join(os.fsencode(root), b"tests", b"bad\xffdir")
    os.makedirs(bad_dir)
    for name in (b"test_x.py", b"test_y.py"):
        with open(os.path.join(bad_dir, name), "w") as handle:
            handle.write("def test_x():\n    assert False\n")
    with open(os.path.join(os.fsencode(root), b"tests", b"test_bad\xfe.py"), "w") as handle:
        handle.write("def test_f():\n    assert False\n")
    r = cli(cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 passed" in r.stdout
    assert r.stderr.splitlines() == [
        f"warning: test file {root}/tests/test_bad\\xfe.py is not collected: its name is not valid UTF-8; rename it",
        f"warning: test files under {root}/tests/bad\\xffdir are not collected: the directory's name is not "
        f"valid UTF-8; rename it",
    ]


# Overlong forms and encoded surrogates are refused like any other bad byte, as the command line
# and the worker reader refuse them.
@pytest.mark.parametrize("name, shown", [(b"test_ov\xc0\xaf.py", "test_ov\\xc0\\xaf.py"),
                                         (b"test_sur\xed\xa0\x80.py", "test_sur\\xed\\xa0\\x80.py"),
                                         (b"test_big\xf4\x90\x80\x80.py", "test_big\\xf4\\x90\\x80\\x80.py")])
def test_test_files_under_malformed_utf8_names_are_named(tmp_path, cli, name, shown):
    root = write_project(tmp_path / "p", {"tests/test_ok.py": "def test_ok():\n    pass\n"})
    with open(os.path.join(os.fsencode(root), b"tests", name), "w") as handle:
        handle.write("def test_f():\n    assert False\n")
    r = cli(cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 passed" in r.stdout
    assert r.stderr.splitlines() == [
        f"warning: test file {root}/tests/{shown} is not collected: its name is not valid UTF-8; rename it"]


@pytest.mark.parametrize("mode", MODES)
def test_printing_a_lone_surrogate_never_fails_the_test(tmp_path, cli, mode):
    root = write_project(tmp_path / "p", {"tests/test_p.py": 'def test_print():\n    print("out \\udcff x")\n'})
    r = cli(*mode, cwd=root, env={"PYTHONIOENCODING": "utf-8:strict"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "out \\udcff x" in r.stdout + r.stderr
