"""Collection end to end: the session and collect steps, fixture homes, validation and their messages."""

from __future__ import annotations

import json
import textwrap
from pathlib import Path

import pytest

PYPROJECT = '[tool.vornale]\ntestpaths = ["tests"]\nmarkers = ["slow: slow tests"]\n'


def write_project(root: Path, files: dict[str, str]) -> Path:
    root.mkdir(parents=True, exist_ok=True)
    files = {"pyproject.toml": PYPROJECT, **files}
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root.resolve()


def output(result) -> str:
    return result.stdout + result.stderr


PROCESS_FIXTURE = """\
    import vornale as vor

    @vor.fixture(lifetime="process")
    def conn() -> int:
        return 1
    """

PACKAGE_FIXTURE = """\
    import vornale as vor

    @vor.fixture(lifetime="package")
    def db() -> int:
        return 1
    """

PASSING = "def test_ok():\n    assert True\n"


def misplaced_process_text(root: Path) -> str:
    home = root / "tests" / "db"
    return (
        f'conn in {home}/__fixtures__.py declares lifetime="process", but {home} is not a rootdir package.\n'
        "process is the tier that does not constrain the scheduler, so anchoring it below the root attaches it to "
        "no boundary at all.\n"
        f"Hint: move the declaration to {root}/tests (the deepest directory covering your declared testpaths), "
        f'or drop to lifetime="package" to scope it to {home}, or lifetime="module" for per-file.'
    )


CASES = {
    "import-error": (
        {"tests/test_a.py": "import nope_missing_module\n\n" + PASSING},
        lambda root: f"collection error in {root}/tests/test_a.py:\nModuleNotFoundError: No module named "
        "'nope_missing_module'",
    ),
    "collection-error-class": (
        {"tests/test_a.py": "import vornale as vor\nraise vor.CollectionError('bad layout')\n" + PASSING},
        lambda root: "collection error: bad layout",
    ),
    "conftest-raises": (
        {"tests/conftest.py": "raise RuntimeError('boom')\n", "tests/test_a.py": PASSING},
        lambda root: f"Failed to load conftest fixtures: ConftestImportError: {root}/tests/conftest.py could not be "
        "imported: RuntimeError: boom",
    ),
    "misspelled-fixture": (
        {
            "tests/conftest.py": "import vornale as vor\n\n@vor.fixture\ndef db() -> int:\n    return 1\n",
            "tests/test_a.py": "import vornale as vor\n\ndef test_x(dbb: vor.Fixture[\"dbb\"]):\n    assert dbb\n",
        },
        lambda root: f"ERROR collecting tests\n  {root}/tests/test_a.py::test_x - fixture 'dbb' not found "
        "(did you mean 'db'?)",
    ),
    "unknown-fixture-without-suggestion": (
        {"tests/test_a.py": "import vornale as vor\n\ndef test_x(zzzzzz: vor.Fixture[int]):\n    pass\n"},
        lambda root: f"ERROR collecting tests\n  {root}/tests/test_a.py::test_x - fixture 'zzzzzz' not found\n",
    ),
    "misplaced-process": (
        {"tests/db/__fixtures__.py": PROCESS_FIXTURE, "tests/db/test_db.py": PASSING},
        misplaced_process_text,
    ),
    "inprocess-under-package": (
        {
            "tests/pkg/__fixtures__.py": PACKAGE_FIXTURE,
            "tests/pkg/test_a.py": "import vornale as vor\n\n@vor.mark.inprocess\ndef test_x():\n    pass\n",
        },
        lambda root: f"{root}/tests/pkg/test_a.py::test_x is marked @vor.mark.inprocess but sits inside "
        f'{root}/tests/pkg, which declares a lifetime="package" fixture.\n'
        "inprocess tests run on the main process while the rest of the package runs on a worker, so the package "
        "fixture would be built once in each \u2014 the exactly-once guarantee cannot hold.\n"
        'Hint: drop the inprocess mark, or move the fixture to lifetime="module".',
    ),
    "unknown-marker": (
        {"tests/test_a.py": "import vornale as vor\n\n@vor.mark.nightly\ndef test_x():\n    pass\n"},
        lambda root: f"unknown marker 'nightly' on {root}/tests/test_a.py::test_x",
    ),
    "broken-fixtures-home": (
        {"tests/__fixtures__.py": "def (:\n", "tests/test_a.py": PASSING},
        lambda root: f"{root}/tests/__fixtures__.py could not be parsed (syntax error or I/O error); fixtures in "
        "this file will not be registered",
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_collection_errors_end_the_run_with_status_3(cli, tmp_path, case):
    files, expected = CASES[case]
    root = write_project(tmp_path / case, files)
    result = cli("run", cwd=root)
    assert result.returncode == 3, output(result)
    assert expected(root) in output(result)
    assert "passed" not in result.stdout.replace("collection", "")


def test_every_file_is_collected_before_the_run_ends(cli, tmp_path):
    root = write_project(tmp_path / "p", {
        "tests/test_a.py": "import nope_one\n" + PASSING,
        "tests/test_b.py": PASSING,
        "tests/test_c.py": "import nope_two\n" + PASSING,
    })
    result = cli("run", cwd=root)
    assert result.returncode == 3
    assert "No module named 'nope_one'" in result.stdout and "No module named 'nope_two'" in result.stdout


def test_process_fixture_at_the_test_root_is_accepted(cli, tmp_path):
    root = write_project(tmp_path / "p", {
        "tests/__fixtures__.py": PROCESS_FIXTURE,
        "tests/db/test_db.py": "import vornale as vor\n\ndef test_x(conn: vor.Fixture[int]):\n    assert conn == 1\n",
    })
    result = cli("run", cwd=root)
    assert result.returncode == 0, output(result)
    assert "1 passed" in result.stdout


def test_async_backend_failure(cli, tmp_path):
    root = write_project(tmp_path / "p", {
        "pyproject.toml": '[tool.vornale]\nasync_backend = "no-such-loop"\n',
        "tests/test_a.py": PASSING,
    })
    result = cli("run", cwd=root)
    assert result.returncode == 3
    assert "Async backend init failed: ValueError: " in output(result)


def test_collection_profile_goes_to_standard_error(cli, project):
    root = project("collect_basic")
    result = cli("run", "--collection-profile", cwd=root)
    assert result.returncode == 0, output(result)
    lines = result.stderr.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Collection profile ("))
    assert lines[start].startswith("Collection profile (2 files, ") and lines[start].endswith("ms total):")
    assert lines[start + 1].startswith("  prescan:    ")
    assert lines[start + 2].startswith("  collection: ")
    assert lines[start + 3].startswith("  other:      ")
    assert "Collection profile" not in result.stdout


def test_collected_items_run_with_their_marks_and_parameters(cli, project):
    root = project("collect_basic")
    result = cli("run", "--serial", cwd=root)
    assert result.returncode == 0, output(result)
    assert "6 passed" in result.stdout and "1 skipped" in result.stdout and "1 xfailed" in result.stdout


def test_unchanged_modules_come_from_the_cache(cli, tmp_path):
    side_effect = tmp_path / "imports.log"
    module = f"""\
        with open({str(side_effect)!r}, "a") as log:
            log.write("imported\\n")

        def test_a():
            assert True
        """
    with_fixture = f"""\
        import vornale as vor

        with open({str(side_effect)!r}, "a") as log:
            log.write("fixture module imported\\n")

        @vor.fixture
        def local() -> int:
            return 1

        def test_b(local: vor.Fixture[int]):
            assert local == 1
        """
    root = write_project(tmp_path / "p", {"tests/test_a.py": module, "tests/test_b.py": with_fixture})
    first = cli("run", "--serial", cwd=root)
    assert first.returncode == 0, output(first)
    cache = json.loads((root / ".vornale_cache" / "timings.json").read_text())
    assert cache["version"] == 2
    side_effect.write_text("")
    second = cli("run", "--serial", cwd=root)
    assert second.returncode == 0, output(second)
    assert "2 passed" in second.stdout
    # The plain module runs from cached items (imported once, to run its test); the module that
    # defines a fixture is imported again for collection.
    log = side_effect.read_text().splitlines()
    assert log.count("imported") == 1
    assert log.count("fixture module imported") == 1


def test_unmatched_node_id_ends_with_status_4(cli, tmp_path):
    root = write_project(tmp_path / "p", {"tests/test_a.py": PASSING})
    result = cli("run", f"{root}/tests/test_a.py::test_nope", cwd=root)
    assert result.returncode == 4, output(result)
    assert "Nothing ran. See docs/user/reference/exit-codes.md." in result.stderr


def test_every_test_that_requests_a_missing_fixture_is_named_in_collection_order(cli, tmp_path):
    # Rows of tests asking alike, broken by tests that ask for nothing, by other names and by another module.
    a = textwrap.dedent('''
        import vornale as vor

        @vor.fixture
        def here() -> int:
            return 1

        def test_1(gone: vor.Fixture[int]): pass
        def test_2(gone: vor.Fixture[int]): pass
        def test_plain(): pass
        def test_3(gone: vor.Fixture[int]): pass
        def test_4(here: vor.Fixture[int]): pass
        def test_5(gone: vor.Fixture[int], also: vor.Fixture[int]): pass
        def test_6(here: vor.Fixture[int]): pass

        @vor.mark.parametrize(x=[1, 2])
        def test_7(x, gone: vor.Fixture[int]): pass
        ''')
    b = "import vornale as vor\n\ndef test_1(gone: vor.Fixture[int]): pass\ndef test_2(here: vor.Fixture[int]): pass\n"
    root = write_project(tmp_path / "p", {"tests/test_a.py": a, "tests/test_b.py": b})
    result = cli("run", cwd=root)
    assert result.returncode == 3, output(result)
    listed = [line.strip() for line in result.stdout.splitlines() if "not found" in line]
    missing = [("a", "test_1", "gone"), ("a", "test_2", "gone"), ("a", "test_3", "gone"), ("a", "test_5", "gone"),
               ("a", "test_5", "also"), ("a", "test_7[1]", "gone"), ("a", "test_7[2]", "gone"),
               ("b", "test_1", "gone"), ("b", "test_2", "here")]
    assert [line.split(" - ")[0] for line in listed] == [f"{root}/tests/test_{m}.py::{t}" for m, t, _ in missing]
    assert [line.split("'")[1] for line in listed] == [name for _, _, name in missing]


# The collector's thresholds as the session found them, read before any test module is imported.
GC_CONFTEST = "import gc\n\nFOUND = gc.get_threshold()\n"
GC_CASES = {
    # A run's own tuning of the collector during collection is gone when the tests run.
    "as-found": ("", "assert gc.get_threshold() == FOUND"),
    # A module that sets thresholds of its own at import keeps them.
    "module-sets-its-own": ("gc.set_threshold(700, 5, 5)\n", "assert gc.get_threshold() == (700, 5, 5)"),
    "module-turns-it-off": ("gc.disable()\n", "assert not gc.isenabled()"),
    # A cycle made at import and dropped by a test is still garbage the collector finds.
    "import-time-cycle": (
        "class Node:\n    pass\n\nNODE = Node()\nNODE.me = NODE\nREF = weakref.ref(NODE)\n",
        "global NODE\n    NODE = None\n    gc.collect()\n    assert REF() is None",
    ),
}


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
@pytest.mark.parametrize("case", list(GC_CASES))
def test_collecting_leaves_the_garbage_collector_as_it_found_it(cli, tmp_path, case, mode):
    at_import, check = GC_CASES[case]
    tests = {
        f"tests/test_{n}.py": "import gc\nimport weakref\n\nfrom conftest import FOUND\n\n"
        + (at_import if n == 0 else "")
        + f"\ndef test_{n}():\n    {check if n == 0 else 'assert FOUND'}\n"
        for n in range(3)
    }
    root = write_project(tmp_path / case, {"tests/conftest.py": GC_CONFTEST, **tests})
    result = cli("run", *mode, cwd=root)
    assert result.returncode == 0, output(result)
    assert "3 passed" in result.stdout, output(result)
