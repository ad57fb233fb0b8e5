"""Doctests end to end: one item per docstring with examples when `[tool.vornale.doctest]` is set,
run like any test, and the doctest-coverage findings in strict mode (errors under abort, warnings
under enforce)."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

RULE = "═" * 80
HALVE = ("`pkg.calc.halve` missing `Examples:` header — add an `Examples:` section with a `>>>` block "
         "(pkg/calc.py:18)")
UNDOCUMENTED = ("`pkg.calc.undocumented` missing `Examples:` header — add an `Examples:` section with a "
                "`>>>` block (pkg/calc.py:48)")


def report(root: Path, *args: str, cli) -> tuple[int, dict[str, str]]:
    r = cli(*args, "--json", "r.json", cwd=root)
    tests = json.loads((root / "r.json").read_text())["results"]["tests"]
    return r.returncode, {t["name"].removeprefix(f"{root}/"): t["status"] for t in tests}


def collection_errors(*messages: str, collected: int = 6) -> str:
    """The early report; doctest_basic holds six items, all collected before the errors stop the run."""
    body = "\n".join(f"{m}\n" for m in messages)
    n = len(messages)
    return (f"collected {collected} items\n\n\nCOLLECTION ERRORS\n{RULE}\n{body}"
            f"\n{RULE}\n  {n} collection error{'s' if n != 1 else ''}\n{RULE}\n")


def test_docstring_examples_become_items(project, cli):
    root = project("doctest_basic")
    status, tests = report(root, cli=cli)
    assert status == 1
    assert tests == {
        "pkg/calc.py::<doctest>calc": "passed",
        "pkg/calc.py::<doctest>calc.add": "passed",
        "pkg/calc.py::<doctest>calc.halve": "passed",
        "pkg/calc.py::<doctest>calc.Box": "passed",
        "pkg/calc.py::<doctest>calc.Box.grow": "failed",
        "tests/test_calc.py::test_add": "passed",
    }


def test_failing_example_is_reported_with_its_line(project, cli):
    root = project("doctest_basic")
    r = cli("--color", "never", cwd=root)
    assert r.returncode == 1
    assert f"FAILED  {root}/pkg/calc.py::<doctest>calc.Box.grow\n      ┌ {root}/pkg/calc.py:42\n" in r.stdout
    assert "      │  >>> Box(1).grow()\n" in r.stdout


@pytest.mark.parametrize("args", [["--workers", "2"], ["-E", "mark(doctest)"]])
def test_doctests_run_in_workers_and_carry_the_doctest_mark(project, cli, args):
    root = project("doctest_basic")
    status, tests = report(root, *args, cli=cli)
    assert status == 1
    doctests = {k: v for k, v in tests.items() if "<doctest>" in k}
    assert len(doctests) == 5
    assert doctests["pkg/calc.py::<doctest>calc.Box.grow"] == "failed"
    if "-E" in args:
        assert "tests/test_calc.py::test_add" not in tests


def test_doctest_item_selected_by_node_id(project, cli):
    root = project("doctest_basic")
    status, tests = report(root, "pkg/calc.py::<doctest>calc.add", cli=cli)
    assert (status, tests) == (0, {"pkg/calc.py::<doctest>calc.add": "passed"})


def test_without_doctest_settings_no_items(project, cli):
    root = project("doctest_basic")
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    status, tests = report(root, "--strict", cli=cli)
    assert (status, tests) == (0, {"tests/test_calc.py::test_add": "passed"})


def test_coverage_findings_abort_in_strict_abort(project, cli):
    root = project("doctest_basic")
    r = cli("--strict", "--color", "never", cwd=root)
    assert r.returncode == 3
    assert r.stdout == collection_errors(HALVE, UNDOCUMENTED)


def test_coverage_findings_warn_in_strict_enforce(project, cli):
    root = project("doctest_basic")
    r = cli("--strict=enforce", "--warnings", "--color", "never", cwd=root)
    assert r.returncode == 1
    assert "collected 6 items\n" in r.stdout
    assert "1 failed · 5 passed" in r.stdout
    for message in (HALVE, UNDOCUMENTED):
        assert message.rsplit(" (", 1)[0] in r.stdout


def test_covered_project_passes_strict_abort(project, cli):
    root = project("doctest_basic")
    calc = root / "pkg" / "calc.py"
    text = calc.read_text().replace("    >>> halve(4)\n    2.0", "    Examples:\n        >>> halve(4)\n        2.0")
    text = text.replace("def undocumented", "def _undocumented").replace("            3\n", "            2\n")
    calc.write_text(text)
    r = cli("--strict", cwd=root)
    assert r.returncode == 0, r.stdout
    assert "6 passed" in r.stdout


@pytest.mark.parametrize(
    ("doctest_table", "errors"),
    [
        ('scope = ["pkg/calc.py::add", "pkg/gone.py"]',
         ["scope entry 'pkg/gone.py' names a path that does not exist (remove the entry or fix the path)"]),
        ('scope = ["pkg/calc.py::add", "pkg/calc.py::Box::grow"]\nskip = ["pkg/calc.py::nothing"]',
         ["skip entry 'pkg/calc.py::nothing' matched no coverage subjects (remove it, or check the symbol name)"]),
        ('skip = ["pkg/calc.py::halve", "pkg/calc.py::undocumented"]', []),
        ('scope = ["pkg/"]', [HALVE, UNDOCUMENTED]),
    ],
)
def test_scope_and_skip_entries(project, cli, doctest_table, errors):
    root = project("doctest_basic")
    (root / "pyproject.toml").write_text(f"[tool.vornale]\n\n[tool.vornale.doctest]\n{doctest_table}\n")
    r = cli("--strict", "--color", "never", cwd=root)
    if errors:
        assert r.returncode == 3
        assert r.stdout == collection_errors(*errors)
    else:
        assert r.returncode == 1, r.stdout
        assert "1 failed · 5 passed" in r.stdout


def test_unparsable_module_is_reported_once(project, cli):
    root = project("doctest_basic")
    (root / "pyproject.toml").write_text(
        '[tool.vornale]\n\n[tool.vornale.doctest]\nskip = ["pkg/calc.py"]\n')
    (root / "pkg" / "broken.py").write_text("def f(:\n")
    r = cli("--strict", "--color", "never", cwd=root)
    assert r.returncode == 3
    assert r.stdout == collection_errors(
        "`pkg/broken.py` could not be parsed (syntax error or I/O error) — its definitions are invisible to "
        "doctest coverage (pkg/broken.py:1)")


DECORATED = '''\
import functools


def hiding(fn):
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


def keeping(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


def wrapped_only(fn):
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    wrapper.__wrapped__ = fn
    return wrapper


@hiding
def hidden():
    """
    >>> 1 + 1
    3
    """


@keeping
def kept():
    """
    >>> kept()
    'kept'
    """
    return "kept"


@keeping
def kept_failing():
    """
    >>> 1 + 1
    3
    """


@wrapped_only
def wrapped_attribute():
    """
    >>> 2 * 2
    4
    """


def rebound():
    """
    >>> 1
    1
    """


rebound = 5


def removed():
    """
    >>> 1
    1
    """


del removed


def aliased():
    """
    >>> 1
    1
    """


def other():
    """
    >>> 2
    2
    """


aliased = other


class Box:
    @property
    def size(self):
        """
        >>> Box().size
        3
        """
        return 3

    @functools.cached_property
    def cached(self):
        """
        >>> Box().cached
        4
        """
        return 4

    @staticmethod
    def make():
        """
        >>> Box.make().size
        3
        """
        return Box()

    @classmethod
    def build(cls):
        """
        >>> Box.build().size
        3
        """
        return cls()

    @hiding
    def hidden_method(self):
        """
        >>> 1
        2
        """
'''


@pytest.mark.parametrize("args", [["--serial"], ["--workers", "2"]])
def test_doctests_of_wrapped_rebound_or_removed_objects_are_the_finders(cli, tmp_path, args):
    root = tmp_path / "p"
    (root / "pkg").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vornale]\n\n[tool.vornale.doctest]\nscope = "public"\n')
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "deco.py").write_text(DECORATED)
    r = cli(*args, "--json", "r.json", "--color", "never", cwd=root)
    assert r.returncode == 1, r.stdout + r.stderr
    tests = json.loads((root / "r.json").read_text())["results"]["tests"]
    got = {t["name"].split("<doctest>deco.", 1)[1]: t["status"] for t in tests}
    # Exactly what doctest.DocTestFinder finds in the imported module: a wrapper without a docstring
    # of its own hides the examples, rebound and removed names hold none, and a function reached
    # under two names is found once, under the first.
    assert got == {
        "kept": "passed",
        "kept_failing": "failed",
        "aliased": "passed",
        "Box.size": "passed",
        "Box.cached": "passed",
        "Box.make": "passed",
        "Box.build": "passed",
    }
    assert "ERROR" not in r.stdout
