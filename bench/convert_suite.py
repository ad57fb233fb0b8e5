"""Rewrites a real project's pytest suite into tests both runners run alike, for bench_real_projects.py.

What vornale names as a pytest habit (pytest's marks and fixtures, `unittest.TestCase` classes) is
rewritten into plain Python that pytest runs the same way, so that the two runners run one tree:
- `@pytest.mark.parametrize` becomes a loop over its cases inside the test (one test, every case);
  a case given with marks (`pytest.param(..., marks=...)`) is left out;
- a test marked `skip` or `xfail` is left out, `skipif(cond)` becomes `if cond: return`, any other
  mark is dropped; so are unittest's `skip`, `skipIf` and `skipUnless` decorators;
- a fixture the project names (`Rules.fixtures`: its set-up as statements) is made at the start of the
  test, `tmp_path` as a fresh folder; a test that asks for any other fixture is left out, and so are
  a test file's own fixtures (the whole file where one of them is autouse);
- `pytest.skip()`/`pytest.xfail()` statements return, `pytest.fail(msg)` raises AssertionError;
- a `unittest.TestCase` class becomes a plain class named `Test...` whose `self.assert*` are those of
  a `TestCase` (subTest included); such a class with set-up methods is left out.
`pytest.raises`, `pytest.warns` and `pytest.approx` stay: vornale runs them where pytest is installed.
Files the project names (`Rules.drop`: conftest files of hooks and fixtures) are removed. The helpers
the rewritten files import live in `_bench_compat.py` at the top of the tree, which both runners find
on PYTHONPATH.
"""

from __future__ import annotations

import ast
from dataclasses import dataclass, field
from pathlib import Path

HELPER = "_bench_compat"

HELPER_SOURCE = '''"""Helpers of the rewritten suite (written by bench/convert_suite.py)."""
import itertools
import unittest


class _Param:
    def __init__(self, *values, marks=(), id=None):
        self.values = values
        self.marks = marks


def param(*values, marks=(), id=None):
    return _Param(*values, marks=marks, id=id)


MARK = object()


def cases(values, names):
    """The cases of one parametrize, each as a tuple of its `names` values; those given with marks
    left out."""
    for case in values:
        if isinstance(case, _Param):
            if case.marks:
                continue
            case = case.values[0] if names == 1 else case.values
        yield (case,) if names == 1 else tuple(case)


def grid(*specs):
    """Every combination of the cases of stacked parametrizes, (names, values) each, as one tuple."""
    for combination in itertools.product(*(list(cases(values, names)) for names, values in specs)):
        yield tuple(value for case in combination for value in case)


class _Asserts(unittest.TestCase):
    def runTest(self):
        pass


_ASSERTS = _Asserts()


class PlainCase:
    """What a TestCase's methods offer its tests, for a plain class."""

    def __getattr__(self, name):
        return getattr(_ASSERTS, name)
'''

# Fixtures every project may use, made at the start of the test.
COMMON_FIXTURES = {
    "tmp_path": "import pathlib as _pathlib, tempfile as _tempfile\ntmp_path = _pathlib.Path(_tempfile.mkdtemp())",
}
SETUP_METHODS = {"setUp", "tearDown", "setUpClass", "tearDownClass", "setup_method", "teardown_method",
                 "setup_class", "teardown_class"}


@dataclass(frozen=True)
class Rules:
    # Files removed, relative to the tree.
    drop: tuple[str, ...] = ()
    # Fixture name: the statements that make it at the start of a test.
    fixtures: tuple[tuple[str, str], ...] = field(default=())


def _is_pytest(node: ast.AST, *path: str) -> bool:
    """Whether `node` is `pytest.<path>` (`pytest.mark.skip` for path ("mark", "skip"))."""
    for name in reversed(path):
        if not isinstance(node, ast.Attribute) or node.attr != name:
            return False
        node = node.value
    return isinstance(node, ast.Name) and node.id == "pytest"


def _mark_name(decorator: ast.expr) -> str | None:
    """The name of a `pytest.mark.<name>` decorator, called or not."""
    target = decorator.func if isinstance(decorator, ast.Call) else decorator
    if isinstance(target, ast.Attribute) and _is_pytest(target.value, "mark"):
        return target.attr
    return None


def _unittest_skip(decorator: ast.expr) -> tuple[str, ast.expr | None] | None:
    """unittest's `skip`, `skipIf(cond)` or `skipUnless(cond)` decorator: (its name, its condition)."""
    if not isinstance(decorator, ast.Call):
        return None
    func = decorator.func
    name = func.id if isinstance(func, ast.Name) else (
        func.attr if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name) and
        func.value.id == "unittest" else None)
    if name == "skip":
        return name, None
    if name in ("skipIf", "skipUnless") and decorator.args:
        return name, decorator.args[0]
    return None


def _fixture(node: ast.FunctionDef | ast.AsyncFunctionDef) -> bool | None:
    """None for a function that is no pytest fixture, else whether the fixture is autouse."""
    for decorator in node.decorator_list:
        target = decorator.func if isinstance(decorator, ast.Call) else decorator
        if _is_pytest(target, "fixture"):
            return isinstance(decorator, ast.Call) and any(
                k.arg == "autouse" and isinstance(k.value, ast.Constant) and k.value.value for k in decorator.keywords)
    return None


def _argnames(node: ast.expr) -> list[str] | None:
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return [n.strip() for n in node.value.split(",") if n.strip()]
    if isinstance(node, (ast.List, ast.Tuple)) and all(isinstance(e, ast.Constant) for e in node.elts):
        return [e.value for e in node.elts]
    return None


def _statements(source: str) -> list[ast.stmt]:
    return ast.parse(source).body


class _Rewrite(ast.NodeTransformer):
    def __init__(self, fixtures: dict[str, str]):
        self.fixtures = fixtures
        self.changed = False
        self.renamed: dict[str, str] = {}
        self.autouse = False
        self.cases: set[str] = set()
        self.dropped: set[str] = set()

    # Test functions and methods.
    def _test(self, node: ast.FunctionDef | ast.AsyncFunctionDef, method: bool):
        if not node.name.startswith("test"):
            return self.generic_visit(node)
        loops: list[tuple[list[str], ast.expr]] = []
        guards: list[ast.expr] = []
        kept = []
        for decorator in node.decorator_list:
            skip = _unittest_skip(decorator)
            if skip is not None:
                self.changed = True
                if skip[0] == "skip":
                    return None
                guards.append(skip[1] if skip[0] == "skipIf" else ast.UnaryOp(ast.Not(), skip[1]))
                continue
            mark = _mark_name(decorator)
            if mark is None:
                kept.append(decorator)
                continue
            self.changed = True
            if mark in ("skip", "xfail"):
                return None
            if mark == "skipif" and isinstance(decorator, ast.Call) and decorator.args:
                guards.append(decorator.args[0])
            elif mark == "parametrize" and isinstance(decorator, ast.Call) and len(decorator.args) >= 2:
                names = _argnames(decorator.args[0])
                if names is None:
                    return None
                loops.append((names, self.visit(decorator.args[1])))
            elif mark in ("parametrize", "usefixtures", "skipif"):
                return None
        node.decorator_list = kept
        looped = {n for names, _ in loops for n in names}
        args = node.args
        setup: list[ast.stmt] = []
        positional = args.posonlyargs + args.args
        # Parameters with defaults keep them.
        required = positional[: len(positional) - len(args.defaults)]
        for arg in required[1:] if method else required:
            if arg.arg in looped:
                continue
            made = self.fixtures.get(arg.arg) or COMMON_FIXTURES.get(arg.arg)
            if made is None:
                self.changed = True
                return None
            setup.extend(_statements(made))
        if not (loops or guards or setup):
            return self.generic_visit(node)
        self.changed = True
        keep = {arg.arg for arg in positional if arg.arg not in looped and
                not (arg in required and (self.fixtures.get(arg.arg) or COMMON_FIXTURES.get(arg.arg)))}
        if method:
            keep.add(positional[0].arg)
        args.posonlyargs = [a for a in args.posonlyargs if a.arg in keep]
        kept_args = [a for a in args.args if a.arg in keep]
        args.defaults = args.defaults[len(args.defaults) - min(len(args.defaults), len(kept_args)):]
        args.args = kept_args
        body = self.generic_visit(node).body
        if loops:
            # One loop binds every parameter on each case: a body that assigns one of them must not
            # change what the next case sees.
            target = ast.Tuple([ast.Name(n, ast.Store()) for names, _ in loops for n in names], ast.Store())
            specs = [ast.Tuple([ast.Constant(len(names)), values], ast.Load()) for names, values in loops]
            cases = ast.Call(ast.Attribute(ast.Name(HELPER, ast.Load()), "grid", ast.Load()), specs, [])
            body = [ast.For(target, cases, body, [])]
        for guard in guards:
            body = [ast.If(guard, [ast.Return(None)], [])] + body
        node.body = setup + body
        return node

    def visit_Module(self, node: ast.Module):
        # Tests are the module's functions and its classes' methods: a function defined inside a test
        # (a command under test, a callback) is none.
        body = []
        for statement in node.body:
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)) and _fixture(statement) is not None:
                # The tests that ask for it are left out; one it would set up for all of them
                # leaves the file out.
                self.changed = True
                self.autouse = self.autouse or _fixture(statement)
                continue
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)):
                statement = self._test(statement, False)
            else:
                statement = self.visit(statement)
            if statement is not None:
                body.append(statement)
        node.body = body
        return node

    def visit_ClassDef(self, node: ast.ClassDef):
        # A TestCase, or a class derived from one of this module's.
        case = any(isinstance(b, ast.Name) and (b.id == "TestCase" or b.id in self.cases) or
                   isinstance(b, ast.Attribute) and b.attr == "TestCase" for b in node.bases)
        if any(_mark_name(d) is not None for d in node.decorator_list):
            self.changed = True
            names = {_mark_name(d) for d in node.decorator_list}
            if names & {"skip", "xfail", "skipif", "parametrize", "usefixtures"}:
                return None
            node.decorator_list = [d for d in node.decorator_list if _mark_name(d) is None]
        if case:
            self.changed = True
            if any(isinstance(s, ast.FunctionDef) and s.name in SETUP_METHODS for s in node.body) or any(
                    isinstance(b, ast.Name) and b.id in self.dropped for b in node.bases):
                self.dropped.add(node.name)
                return None
            node.bases = [ast.Attribute(ast.Name(HELPER, ast.Load()), "PlainCase", ast.Load())
                          if isinstance(b, ast.Name) and b.id == "TestCase" or
                          isinstance(b, ast.Attribute) and b.attr == "TestCase" else b for b in node.bases]
            self.cases.add(node.name)
            if not node.name.startswith("Test"):
                self.renamed[node.name] = "Test" + node.name
        body = []
        for statement in node.body:
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)):
                statement = self._test(statement, True)
            else:
                statement = self.visit(statement)
            if statement is not None:
                body.append(statement)
        node.body = body or [ast.Pass()]
        return node

    # pytest's calls and expressions inside the tests.
    def visit_Expr(self, node: ast.Expr):
        call = node.value
        if isinstance(call, ast.Call):
            if _is_pytest(call.func, "skip") or _is_pytest(call.func, "xfail"):
                self.changed = True
                return ast.Return(None)
            if _is_pytest(call.func, "fail"):
                self.changed = True
                return ast.Raise(ast.Call(ast.Name("AssertionError", ast.Load()), call.args[:1], []), None)
        return self.generic_visit(node)

    def visit_Call(self, node: ast.Call):
        if _is_pytest(node.func, "param"):
            self.changed = True
            node.func = ast.Attribute(ast.Name(HELPER, ast.Load()), "param", ast.Load())
        return self.generic_visit(node)

    def visit_Attribute(self, node: ast.Attribute):
        if isinstance(node.value, ast.Attribute) and _is_pytest(node.value, "mark"):
            self.changed = True
            return ast.Attribute(ast.Name(HELPER, ast.Load()), "MARK", ast.Load())
        return self.generic_visit(node)

    def visit_Assign(self, node: ast.Assign):
        if any(isinstance(t, ast.Name) and t.id == "pytestmark" for t in node.targets):
            self.changed = True
            return None
        return self.generic_visit(node)

    def visit_ImportFrom(self, node: ast.ImportFrom):
        if node.module == "unittest" and any(a.name == "TestCase" for a in node.names):
            self.changed = True
            node.names = [a for a in node.names if a.name != "TestCase"]
            return node if node.names else None
        return node


class _Rename(ast.NodeTransformer):
    def __init__(self, renamed: dict[str, str]):
        self.renamed = renamed

    def visit_Name(self, node: ast.Name):
        if node.id in self.renamed:
            node.id = self.renamed[node.id]
        return node

    def visit_ClassDef(self, node: ast.ClassDef):
        node.name = self.renamed.get(node.name, node.name)
        return self.generic_visit(node)


def convert_file(path: Path, fixtures: dict[str, str]) -> bool:
    """Rewrites one test file in place; whether anything changed."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    rewrite = _Rewrite(fixtures)
    tree = rewrite.visit(tree)
    if rewrite.autouse:
        path.unlink()
        return True
    if not rewrite.changed:
        return False
    if rewrite.renamed:
        tree = _Rename(rewrite.renamed).visit(tree)
    tree.body.insert(0, ast.Import([ast.alias(HELPER)]))
    # The docstring, then `from __future__` imports, must come first.
    futures = [s for s in tree.body if isinstance(s, ast.ImportFrom) and s.module == "__future__"]
    rest = [s for s in tree.body if s not in futures]
    docstring = rest[:1] if rest and isinstance(rest[0], ast.Expr) and isinstance(rest[0].value, ast.Constant) else []
    tree.body = docstring + futures + [s for s in rest if s not in docstring]
    path.write_text(ast.unparse(ast.fix_missing_locations(tree)) + "\n", encoding="utf-8")
    return True


def convert_tree(root: Path, paths: tuple[str, ...], rules: Rules) -> int:
    """Rewrites the test files under `paths` of the tree at `root`; the number of files rewritten."""
    for rel in rules.drop:
        (root / rel).unlink(missing_ok=True)
    (root / f"{HELPER}.py").write_text(HELPER_SOURCE)
    fixtures = dict(rules.fixtures)
    changed = 0
    for rel in paths:
        base = root / rel
        files = [base] if base.is_file() else sorted(base.rglob("*.py"))
        for path in files:
            if path.name.startswith("test") or path.name.endswith("_test.py") or path.name == "conftest.py":
                changed += convert_file(path, fixtures)
    return changed
