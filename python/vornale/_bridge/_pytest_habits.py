"""What a suite written for pytest meets here, named with the form this runner reads instead.

pytest's marks and fixtures are inert objects to this runner: a skipped test would run, an autouse fixture
would never run, a parametrised test would miss its arguments. A file that uses them is therefore refused as
a whole, before it runs, with every such use of the file listed at once (`findings`), read from its source
so that it needs neither pytest installed nor a second run per mistake. pytest's plain helpers
(`pytest.raises`, `pytest.approx`, `pytest.warns`, ...) are left alone: they work the same anywhere.

The outcome calls (`pytest.skip()`, `pytest.xfail()`, `pytest.fail()`) also raise from code this reading does
not see (a helper module); `outcome_message` names the vornale form for such an exception at run time.
"""

from __future__ import annotations

import ast
import os
import re

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterator

# pytest's built-in fixtures, by the name a test's parameter asks for them, with what to write instead.
FIXTURE_HINTS = {
    "tmp_path": "use the built-in fixture tmp_dir: vor.Fixture[vor.TempDir] (tmp_dir.path is the directory "
                "as a pathlib.Path)",
    "tmpdir": "use the built-in fixture tmp_dir: vor.Fixture[vor.TempDir] (tmp_dir.path is the directory "
              "as a pathlib.Path)",
    "tmp_path_factory": "use the built-in fixture tmp_dir: vor.Fixture[vor.TempDir], a directory per test; "
                        "for one directory shared by several tests, write a fixture with a wider lifetime "
                        "around tempfile.TemporaryDirectory()",
    "tmpdir_factory": "use the built-in fixture tmp_dir: vor.Fixture[vor.TempDir], a directory per test; "
                      "for one directory shared by several tests, write a fixture with a wider lifetime "
                      "around tempfile.TemporaryDirectory()",
    "monkeypatch": "there is no monkeypatch: use unittest.mock.patch, patch.object or "
                   "patch.dict(os.environ, ...) as a decorator or a with block; the change is undone when "
                   "the block ends",
    "capsys": "vornale does not capture output, so there is nothing to read back: redirect it in the test "
              "with contextlib.redirect_stdout(io.StringIO()) (redirect_stderr for standard error)",
    "capfd": "vornale does not capture output, so there is nothing to read back: redirect it in the test "
             "with contextlib.redirect_stdout(io.StringIO()); run a subprocess with "
             "subprocess.run(..., capture_output=True)",
    "caplog": "there is no caplog: add a logging.Handler to the logger in the test (or a fixture), or use "
              "unittest.TestCase().assertLogs(\"name\", level=\"INFO\") as a with block",
    "recwarn": "there is no recwarn: use warnings.catch_warnings(record=True) as a with block, or "
               "pytest.warns",
    "request": "there is no request object: parametrise the test for request.param (vor.fixref(\"name\") for "
               "a fixture as a case), request another fixture as name: vor.Fixture[T] for "
               "request.getfixturevalue, and yield in the fixture for request.addfinalizer",
}

# Files that mention pytest but none of what this module reads (only `pytest.raises`, say) are not parsed.
_READ = rb"(?:mark|fixture|yield_fixture|skip|xfail|importorskip)\b"
_WORTH_READING = re.compile(rb"pytest\s*\.\s*" + _READ + rb"|\bpytestmark\b|\bdef\s+pytest_\w+|\bpytest_plugins\b")
# What `from pytest import ...` brings (a parenthesised list, or a line with its continuations), and the
# name `import pytest as x` binds: a file that takes only pytest's plain helpers needs no parse.
_FROM_PYTEST = re.compile(rb"\bfrom\s+pytest\s+import\s*(\([^)]*\)|(?:[^\n;\\]|\\\r?\n)*)")
_IMPORTED = re.compile(rb"(\*|\w+)(?:\s+as\s+\w+)?")
_PYTEST_AS = re.compile(rb"\bpytest\s+as\s+(\w+)")


def _worth_reading(raw: bytes) -> bool:
    """Whether the source may use what this module reads: found by a scan of its text, so that a large
    file that only takes pytest's plain helpers costs no parse."""
    if _WORTH_READING.search(raw) is not None:
        return True
    for imported in _FROM_PYTEST.finditer(raw):
        if any(re.fullmatch(_READ, name) for name in _IMPORTED.findall(imported.group(1))):
            return True
    return any(re.search(rb"\b" + re.escape(alias.group(1)) + rb"\s*\.\s*" + _READ, raw)
               for alias in _PYTEST_AS.finditer(raw))


# pytest's hooks a conftest file defines, with what does their work here; any other hook just never runs.
_RUN_SET_UP = ("an autouse fixture with lifetime=\"process\" in the root __fixtures__.py does what it did "
               "(set-up before its yield, teardown after)")
HOOK_HINTS = {
    "pytest_configure": _RUN_SET_UP + "; markers are registered under [tool.vornale] markers",
    "pytest_unconfigure": _RUN_SET_UP,
    "pytest_sessionstart": _RUN_SET_UP,
    "pytest_sessionfinish": _RUN_SET_UP,
    "pytest_generate_tests": "parametrise the tests with @vor.mark.parametrize",
    "pytest_collection_modifyitems": "select tests with -E expressions over names and marks, or mark them "
                                     "@vor.mark.skip(condition, reason=...)",
    "pytest_addoption": "settings come from the environment, or from [tool.vornale] plugin_settings for a "
                        "vornale plugin",
}

# pytest calls these by name around a test module's tests, with no import of pytest; nothing here would.
_XUNIT_WORDS = re.compile(rb"\bdef\s+(?:(?:setup|teardown)_(?:module|function|class|method)|setUpModule|"
                          rb"tearDownModule)\b")
_XUNIT_MODULE = {
    "setup_module": "@vor.fixture(lifetime=\"module\", autouse=True) in the module, its body before a yield",
    "teardown_module": "the code after the yield of a @vor.fixture(lifetime=\"module\", autouse=True) in the "
                       "module",
    "setup_function": "@vor.fixture(autouse=True) in the module, its body before a yield",
    "teardown_function": "the code after the yield of a @vor.fixture(autouse=True) in the module",
}
_XUNIT_MODULE["setUpModule"] = _XUNIT_MODULE["setup_module"]
_XUNIT_MODULE["tearDownModule"] = _XUNIT_MODULE["teardown_module"]
# pytest calls these of a test package's `__init__.py` around the package's tests.
_XUNIT_PACKAGE = {
    name: f"@vor.fixture(lifetime=\"package\", autouse=True) in the package's __fixtures__.py, "
          f"{'its body before a yield' if name.startswith('set') else 'the code after its yield'}"
    for name in ("setup_module", "teardown_module", "setUpModule", "tearDownModule")
}
# A source's declared encoding (PEP 263), on its first or second line.
_CODING = re.compile(rb"^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+)")
_XUNIT_CLASS = {
    "setup_class": "a @vor.fixture(lifetime=\"module\") the class's tests request, its body before a yield "
                   "(there is no class lifetime; \"module\" is the nearest)",
    "teardown_class": "the code after the yield of a @vor.fixture(lifetime=\"module\") the class's tests "
                      "request",
    "setup_method": "@vor.fixture(autouse=True), its body before a yield; a test class is made anew for each "
                    "test, so state it set on self belongs in the fixture's value",
    "teardown_method": "the code after the yield of a @vor.fixture(autouse=True)",
}

# Lines as the parser counts them: a form feed or another Unicode line break does not end one.
_SOURCE_LINES = re.compile(r"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$")

_LIFETIMES = {"function": "test", "class": "module", "module": "module", "package": "package",
              "session": "process"}
_SHOWN_LIMIT = 120


def findings(raw: bytes, path: str, shown_path: str) -> list[str]:
    """One line "{file}:{line}: {what}" per use of pytest's API in the source that running it here would
    not honour, in line order; none for source that does not parse (its import reports that)."""
    uses_api = b"pytest" in raw and _worth_reading(raw)
    base = os.path.basename(path)
    test_module = base not in ("conftest.py", "__fixtures__.py", "__init__.py")
    # pytest's xunit-style set-up needs no import of pytest: a test module (or a package's
    # `__init__.py`) is read for it on its own.
    xunit = (test_module or base == "__init__.py") and _XUNIT_WORDS.search(raw) is not None
    if not uses_api and not xunit:
        return []
    try:
        tree = ast.parse(raw, path)
        source = raw.decode(_encoding(raw))
    except (SyntaxError, ValueError, UnicodeDecodeError, LookupError):
        return []
    reader = _Reader(source, _pytest_names(tree), home=path.endswith(("__fixtures__.py", "__init__.py")))
    if reader.names:
        reader.visit_module(tree)
    reader.visit_hooks(tree, conftest=base == "conftest.py")
    if xunit:
        reader.visit_xunit(tree, package=not test_module)
    if not reader.found:
        return []
    # What a test's parameters ask for follows the same habits: listed with the rest, not one run later.
    reader.visit_parameters(tree)
    reader.found.sort(key=lambda entry: entry[0])
    return [f"{shown_path}:{line}: {text}" for line, text in reader.found]


def _encoding(raw: bytes) -> str:
    if raw.startswith(b"\xef\xbb\xbf"):
        return "utf-8-sig"
    for line in raw.split(b"\n", 2)[:2]:
        found = _CODING.match(line)
        if found is not None:
            return found.group(1).decode("ascii")
    return "utf-8"


def refusal(path: str, shown_path: str, lines: list[str]) -> str:
    """The collection error of a file with `findings`."""
    return (f"{shown_path} uses pytest's API, which vornale does not read; each use with vornale's form:\n"
            + "\n".join(f"  {line}" for line in lines)
            + "\nHint: write `import vornale as vor`; pytest.raises, pytest.approx and pytest's other plain "
              "helpers keep working (docs/user/coming-from-pytest.md maps the rest)")


def parameter_hint(name: str) -> str | None:
    """The replacement of the pytest fixture a test's parameter is named after, or None."""
    return FIXTURE_HINTS.get(name)


# ----- run time ----------------------------------------------------------------------------------

_OUTCOMES = {
    "Skipped": "pytest.skip() does not skip under vornale: call vor.skip(reason) (or mark the test "
               "@vor.mark.skip(condition, reason=...))",
    "XFailed": "pytest.xfail() has no counterpart in vornale: mark the test @vor.mark.xfail(reason=...), or "
               "call vor.skip(reason)",
    "Failed": "pytest.fail() is pytest's: call vor.fail(message)",
}


def outcome_message(exc: BaseException) -> tuple[str, str] | None:
    """For an exception pytest's outcome calls raise: (the outcome, "Failed", "Skipped" or "XFailed";
    the message naming the vornale form). None for any other exception."""
    mro = type(exc).__mro__
    # pytest files its `Skipped` and `Failed` under builtins: the common base tells them apart.
    if not any(base.__name__ == "OutcomeException" and base.__module__.startswith("_pytest") for base in mro):
        return None
    for base in mro:
        hint = _OUTCOMES.get(base.__name__)
        if hint is not None:
            try:
                said = str(getattr(exc, "msg", None) or "")
            except Exception:
                said = ""
            return base.__name__, hint + (f"; it said: {said}" if said else "")
    return None


def from_pytest_helper(exc: BaseException) -> bool:
    """Whether pytest's own code raised `exc` (pytest.raises finding no exception, say) rather than a
    call of the test: such a failure is the helper working, and reads as any failure."""
    tb = exc.__traceback__
    caller = None
    while tb is not None and tb.tb_next is not None:
        caller = tb
        tb = tb.tb_next
    if caller is None:
        return False
    # The last frame is pytest's outcome function; the one before it decides.
    return "/_pytest/" in caller.tb_frame.f_code.co_filename.replace("\\", "/")


# ----- reading the source ------------------------------------------------------------------------

def _pytest_names(tree: ast.Module) -> dict[str, str]:
    """{local name: what it is in pytest} for `import pytest [as x]` and `from pytest import y [as z]`
    anywhere in the file."""
    names: dict[str, str] = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == "pytest":
                    names[alias.asname or "pytest"] = "pytest"
        elif isinstance(node, ast.ImportFrom) and node.module == "pytest" and not node.level:
            for alias in node.names:
                if alias.name != "*":
                    names[alias.asname or alias.name] = f"pytest.{alias.name}"
    return names


class _Reader:
    def __init__(self, source: str, names: dict[str, str], *, home: bool = False) -> None:
        self.source = source
        self._lines: list[str] | None = None  # the source split once, for every text shown
        self._starts: list[int] | None = None  # where each of those lines starts
        self.home = home  # a fixture home: where package and process fixtures belong
        self.names = names
        self.found: list[tuple[int, str]] = []
        # Parameters that a pytest parametrize of the same function names (reported with the mark).
        self.parametrized: dict[int, set[str]] = {}
        # Names bound to a mark made by a call (`known_bug = pytest.mark.xfail(strict=True)`): {name: (the
        # mark's name in pytest, the line binding it)}.
        self.mark_aliases: dict[str, tuple[str, int]] = {}

    # -- what an expression is in pytest ---------------------------------------------------------

    def dotted(self, expr: ast.expr) -> str | None:
        if isinstance(expr, ast.Name):
            return self.names.get(expr.id)
        if isinstance(expr, ast.Attribute):
            base = self.dotted(expr.value)
            return f"{base}.{expr.attr}" if base is not None else None
        return None

    def text(self, node: ast.AST) -> str:
        return _shown(self.segment(node))

    def cases_text(self, cases: ast.expr, zipped: bool) -> tuple[str, bool]:
        """The case list in vornale's spelling, and whether a case carried marks (which vornale's cases
        cannot). Where the names go together (one argument of tuples), `pytest.param(a, b, id=...)`
        becomes `vor.param((a, b), id=...)`: vornale's case is one value."""
        written = self.segment(cases)
        origin = self.offset(cases.lineno, cases.col_offset)
        spliced = []
        marked = False
        for node in ast.walk(cases):
            if not (isinstance(node, ast.Call) and self.dotted(node.func) == "pytest.param"):
                continue
            together = zipped and len(node.args) > 1
            kept = [k for k in node.keywords if k.arg != "marks"]
            if not together and len(kept) == len(node.keywords):
                continue
            marked |= len(kept) < len(node.keywords)
            values = ", ".join(self.segment(a) for a in node.args)
            keywords = "".join(f", {k.arg}={self.segment(k.value)}" if k.arg else f", **{self.segment(k.value)}"
                               for k in kept)
            spliced.append((self.offset(node.lineno, node.col_offset) - origin,
                            self.offset(node.end_lineno, node.end_col_offset) - origin,
                            f"vor.param(({values}){keywords})" if together else f"vor.param({values}{keywords})"))
        # Calls of pytest.param do not nest in a case list: the spans do not overlap.
        for start, end, replacement in sorted(spliced, reverse=True):
            written = written[:start] + replacement + written[end:]
        return self.in_vornale(_shown(written)), marked

    def offset(self, lineno: int | None, byte_col: int | None) -> int:
        """The position in the source, in characters, of a node's line and UTF-8 column."""
        if self._lines is None:
            self._lines = _SOURCE_LINES.findall(self.source)
        if self._starts is None:
            self._starts = [0]
            for line in self._lines:
                self._starts.append(self._starts[-1] + len(line))
        line = (lineno or 1) - 1
        return self._starts[line] + len(self._lines[line].encode()[:byte_col or 0].decode(errors="replace"))

    def segment(self, node: ast.AST) -> str:
        """The source of `node` as written (what `ast.get_source_segment` gives), without splitting the
        whole source again for each node: a file of thousands of tests shows hundreds of them."""
        end_line = getattr(node, "end_lineno", None)
        end_col = getattr(node, "end_col_offset", None)
        if end_line is None or end_col is None:
            return ""
        if self._lines is None:
            self._lines = _SOURCE_LINES.findall(self.source)
        first, last = node.lineno - 1, end_line - 1
        if not 0 <= first <= last < len(self._lines):
            return ""
        # Offsets count bytes of UTF-8 within their line.
        if first == last:
            return self._lines[first].encode()[node.col_offset:end_col].decode(errors="replace")
        head = self._lines[first].encode()[node.col_offset:].decode(errors="replace")
        tail = self._lines[last].encode()[:end_col].decode(errors="replace")
        return "".join([head, *self._lines[first + 1:last], tail])

    def arguments(self, call: ast.Call, *, leave: tuple[str, ...] = ()) -> str:
        """The call's arguments as written, `leave` keywords left out."""
        parts = [self.text(a) for a in call.args]
        parts += [f"{k.arg}={self.text(k.value)}" if k.arg else f"**{self.text(k.value)}"
                  for k in call.keywords if k.arg not in leave]
        return ", ".join(parts)

    # -- the walk --------------------------------------------------------------------------------

    def visit_module(self, tree: ast.Module) -> None:
        self.visit_aliases(tree)
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                for decorator in node.decorator_list:
                    self.decorator(node, decorator)
            elif isinstance(node, ast.Call):
                self.call(node, tree)
        # `pytestmark` under a block (`if`, `try`) is pytest's as much as one at the top.
        for statement in _outside_functions(tree.body, classes=False):
            self.module_marks(statement, in_class=False)
        for node in ast.walk(tree):
            if isinstance(node, ast.ClassDef):
                for statement in _outside_functions(node.body, classes=False):
                    self.module_marks(statement, in_class=True)

    def visit_aliases(self, tree: ast.Module) -> None:
        """Names bound to pytest, its mark namespace or a mark (`mark = pytest.mark`, `requires_tzdata =
        pytest.mark.skipif(...)`): what is written through them is pytest's too. A binding of a mark is
        named where it stands; a decorator naming one where it is used."""
        assignments = [s for s in _outside_functions(tree.body, classes=True)
                       if isinstance(s, (ast.Assign, ast.AnnAssign)) and s.value is not None]
        def bound(statement: ast.Assign | ast.AnnAssign) -> list[str]:
            targets = statement.targets if isinstance(statement, ast.Assign) else [statement.target]
            return [t.id for t in targets if isinstance(t, ast.Name) and t.id != "pytestmark"]

        # An alias of an alias is followed from the name it reads, each name settled once (the first
        # meaning that reaches it): a chain written in any order costs one pass, and a name bound twice
        # to different parts of pytest cannot send the reading round for ever.
        readers: dict[str, list[ast.Assign | ast.AnnAssign]] = {}
        for statement in assignments:
            if not isinstance(statement.value, ast.Call):
                root = _root_name(statement.value)
                if root is not None:
                    readers.setdefault(root, []).append(statement)
        waiting = list(self.names)
        while waiting:
            for statement in readers.get(waiting.pop(), ()):
                meaning = self.dotted(statement.value)
                if meaning is None:
                    continue
                for name in bound(statement):
                    if name not in self.names:
                        self.names[name] = meaning
                        waiting.append(name)
        for statement in assignments:
            call = statement.value if isinstance(statement.value, ast.Call) else None
            meaning = self.dotted(call.func) if call is not None else None
            if meaning is None or not meaning.startswith("pytest.mark."):
                continue
            for name in bound(statement):
                if name not in self.mark_aliases:
                    self.mark_aliases[name] = (meaning.removeprefix("pytest.mark."), statement.lineno)
        for statement in assignments:
            value = statement.value
            call = value if isinstance(value, ast.Call) else None
            meaning = self.dotted(call.func if call is not None else value)
            if meaning is None or not meaning.startswith("pytest.mark."):
                continue
            targets = statement.targets if isinstance(statement, ast.Assign) else [statement.target]
            shown = " = ".join(self.text(t) for t in targets)
            if shown == "pytestmark":
                continue  # read with the module's marks
            advice = self.mark(statement, meaning.removeprefix("pytest.mark."), call)
            form = f"{shown} = {advice[1:]}" if advice.startswith("@") else advice
            self.found.append((statement.lineno, f"{shown} = {self.text(value)} -> {form}"))

    def visit_hooks(self, tree: ast.Module, *, conftest: bool) -> None:
        """pytest's hooks and plugin list: vornale calls no hook, and its plugins are its own."""
        for statement in tree.body:
            if conftest and isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)) \
                    and statement.name.startswith("pytest_"):
                hint = HOOK_HINTS.get(statement.name)
                self.found.append((statement.lineno, f"def {statement.name}(...) -> vornale calls no pytest hooks, "
                                                     f"so it would never run" + (f": {hint}" if hint else "")))
            elif isinstance(statement, (ast.Assign, ast.AnnAssign)) and any(
                    isinstance(t, ast.Name) and t.id == "pytest_plugins"
                    for t in (statement.targets if isinstance(statement, ast.Assign) else [statement.target])):
                self.found.append((statement.lineno, "pytest_plugins -> vornale loads the modules listed under "
                                                     "[tool.vornale] plugins (vornale plugins, not pytest's)"))

    def visit_xunit(self, tree: ast.Module, *, package: bool = False) -> None:
        """pytest's xunit-style set-up and teardown of a test module (or of a test package, `package`):
        vornale never calls them, so a test would run without its set-up (failing for another reason) or
        leave its state behind."""
        never = "vornale never calls it, so it would never run"
        names = _XUNIT_PACKAGE if package else _XUNIT_MODULE
        for statement in _outside_functions(tree.body, classes=False):
            if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)) and statement.name in names \
                    and not _made_other(statement):
                self.found.append((statement.lineno, f"def {statement.name}(...) -> {never}: write "
                                                     f"{names[statement.name]}"))
            elif not package and isinstance(statement, ast.ClassDef) and statement.name.startswith("Test"):
                for member in statement.body:
                    if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)) and member.name in _XUNIT_CLASS \
                            and not _made_other(member):
                        self.found.append((member.lineno, f"{statement.name}.{member.name}(...) -> {never}: write "
                                                          f"{_XUNIT_CLASS[member.name]}"))

    def decorator(self, owner: ast.AST, decorator: ast.expr) -> None:
        call = decorator if isinstance(decorator, ast.Call) else None
        if isinstance(decorator, ast.Name) and decorator.id in self.mark_aliases:
            mark, line = self.mark_aliases[decorator.id]
            self.found.append((decorator.lineno, f"@{decorator.id} -> it is pytest's mark {mark}, bound on line "
                                                 f"{line}: bound there as vornale's mark it applies here as "
                                                 f"written"))
            return
        name = self.dotted(call.func if call is not None else decorator)
        if name is None:
            return
        written = "@" + self.text(decorator)
        if name in ("pytest.fixture", "pytest.yield_fixture"):
            self.found.append((decorator.lineno, f"{written} -> {self.fixture(call)}"))
        elif name.startswith("pytest.mark."):
            advice = self.mark(owner, name.removeprefix("pytest.mark."), call)
            self.found.append((decorator.lineno, f"{written} -> {advice}"))

    def fixture(self, call: ast.Call | None) -> str:
        if call is None:
            return "@vor.fixture"
        keywords = []
        notes = []
        for k in call.keywords:
            if k.arg == "scope":
                value = k.value.value if isinstance(k.value, ast.Constant) else None
                lifetime = _LIFETIMES.get(value) if isinstance(value, str) else None
                if lifetime is None:
                    notes.append(f"scope={self.text(k.value)} becomes lifetime=: one of \"test\", \"module\", "
                                 f"\"package\", \"task\", \"process\"")
                elif lifetime != "test":
                    keywords.append(f'lifetime="{lifetime}"')
                    if value == "class":
                        notes.append("there is no class lifetime; \"module\" is the nearest")
                    if lifetime in ("package", "process") and not self.home:
                        notes.append(f"a \"{lifetime}\" fixture belongs in __fixtures__.py")
            elif k.arg in ("autouse", "name"):
                keywords.append(f"{k.arg}={self.text(k.value)}")
            elif k.arg == "params":
                notes.append("fixtures take no params=: parametrise the tests, with vor.fixref(\"name\") to use "
                             "a fixture as a case")
            elif k.arg == "ids":
                continue
            else:
                notes.append(f"{k.arg}= is pytest's")
        form = f"@vor.fixture({', '.join(keywords)})"
        return form + (f" ({'; '.join(notes)})" if notes else "")

    def mark(self, owner: ast.AST, mark: str, call: ast.Call | None) -> str:
        args = self.arguments(call) if call is not None else ""
        if mark == "skip":
            return f"@vor.mark.skip({args})"
        if mark == "skipif":
            form = f"@vor.mark.skip({args}): vornale's skip takes the condition"
            if call is not None and call.args and isinstance(call.args[0], ast.Constant) \
                    and isinstance(call.args[0].value, str):
                form += ", as an expression rather than text"
            return form
        if mark == "xfail":
            if call is not None and any(k.arg == "run" for k in call.keywords):
                return (f"@vor.mark.xfail({self.arguments(call, leave=('run',))}); there is no run=: "
                        f"@vor.mark.skip(reason=...) keeps a test from running")
            return f"@vor.mark.xfail({args})"
        if mark == "parametrize":
            return self.parametrize(owner, call)
        if mark == "usefixtures":
            names = ", ".join(f"{a.value}: vor.Fixture[...]" for a in (call.args if call is not None else ())
                              if isinstance(a, ast.Constant) and isinstance(a.value, str))
            return (f"there is no usefixtures: request each as a parameter of the test "
                    f"({names or 'name: vor.Fixture[...]'}), or declare the fixture @vor.fixture(autouse=True)")
        if mark == "timeout":
            return f"@vor.mark.timeout({args})"
        if mark in ("asyncio", "anyio", "trio"):
            return "async def tests run without a mark: remove it ([tool.vornale] async_backend picks the loop)"
        if mark == "filterwarnings":
            return "there is no filterwarnings mark: use warnings.catch_warnings() and warnings.simplefilter in " \
                   "the test"
        form = f"@vor.mark.{mark}" + (f"({args})" if call is not None else "")
        return f"{form}, a custom mark: register it under [tool.vornale] markers"

    def parametrize(self, owner: ast.AST, call: ast.Call | None) -> str:
        if call is None or not call.args:
            return "@vor.mark.parametrize(name=[cases...]), one keyword per argument"
        names = _argnames(call.args[0])
        cases = call.args[1] if len(call.args) > 1 else next(
            (k.value for k in call.keywords if k.arg == "argvalues"), None)
        zipped = names is not None and len(names) > 1
        shown_cases, marked = self.cases_text(cases, zipped) if cases is not None else ("[...]", False)
        if names:
            self.parametrized.setdefault(id(owner), set()).update(names)
        if names is None or len(names) == 1:
            form = f"@vor.mark.parametrize({names[0] if names else 'name'}={shown_cases})"
        else:
            # Cases that go together stay together: one keyword per name would run every combination.
            form = (f"@vor.mark.parametrize(case={shown_cases}), unpacked in the test: {', '.join(names)} = case "
                    f"(a keyword per name would run every combination)")
        notes = []
        if any(k.arg == "ids" for k in call.keywords):
            notes.append("ids are given per case with vor.param(value, id=...)")
        if marked:
            notes.append("a case takes no marks: give the cases that pytest.param(marks=...) marked a test of "
                         "their own, with its marks")
        if any(k.arg == "indirect" for k in call.keywords):
            notes.append("for a fixture as a case write vor.fixref(\"name\")")
        if isinstance(owner, ast.ClassDef):
            notes.append("on each test method: vornale parametrises functions, not classes")
        return form + (f"; {'; '.join(notes)}" if notes else "")

    def call(self, node: ast.Call, tree: ast.Module) -> None:
        name = self.dotted(node.func)
        if name not in ("pytest.skip", "pytest.xfail", "pytest.importorskip"):
            return
        written = self.text(node)
        if name == "pytest.skip":
            if any(k.arg == "allow_module_level" for k in node.keywords):
                reason = self.arguments(node, leave=("allow_module_level",))
                self.found.append((node.lineno, f"{written} -> vor.skip({reason}), which at module level skips "
                                                f"every test of the module"))
            else:
                self.found.append((node.lineno, f"{written} -> vor.skip({self.arguments(node)})"))
        elif name == "pytest.xfail":
            self.found.append((node.lineno, f"{written} -> there is no xfail call: mark the test "
                                            f"@vor.mark.xfail({self.arguments(node)}), or call vor.skip(...)"))
        elif name == "pytest.importorskip":
            module = self.text(node.args[0]) if node.args and isinstance(node.args[0], ast.Constant) \
                and isinstance(node.args[0].value, str) else None
            if module is not None and module.strip("'\"").isidentifier():
                bare = module.strip("'\"")
                form = (f"import {bare} in a try block and call vor.skip(\"needs {bare}\") on ImportError (at "
                        f"module level it skips every test of the module)")
            else:
                form = "import the module in a try block and call vor.skip(reason) on ImportError"
            self.found.append((node.lineno, f"{written} -> there is no importorskip: {form}"))

    def module_marks(self, statement: ast.stmt, *, in_class: bool) -> None:
        targets = statement.targets if isinstance(statement, ast.Assign) else \
            [statement.target] if isinstance(statement, (ast.AnnAssign, ast.AugAssign)) else []
        if any(isinstance(t, ast.Name) and t.id == "pytestmark" for t in targets):
            value = statement.value
            self.found.append((statement.lineno, f"pytestmark -> {self.module_mark_form(value, in_class)}"))

    def module_mark_form(self, value: ast.expr | None, in_class: bool) -> str:
        """`vor_mark` for what `pytestmark` held (in a class: the class's decorators, since `vor_mark`
        marks only a module): each of pytest's marks as vornale writes it, and a note for those a module
        cannot carry here."""
        if value is None:
            return "@vor.mark.NAME on the class" if in_class else "vor_mark = [vor.mark.NAME, ...]"
        listed = isinstance(value, (ast.List, ast.Tuple))
        forms: list[str] = []
        notes: list[str] = []
        for element in value.elts if listed else [value]:
            call = element if isinstance(element, ast.Call) else None
            name = self.dotted(call.func if call is not None else element)
            if name is None or not name.startswith("pytest.mark."):
                forms.append(self.in_vornale(self.text(element)))
                continue
            mark = name.removeprefix("pytest.mark.")
            args = self.arguments(call) if call is not None else ""
            if mark in ("skip", "skipif"):
                forms.append(f"vor.mark.skip({args})")
                if mark == "skipif":
                    notes.append("vornale's skip takes the condition" + (
                        ", as an expression rather than text" if call is not None and call.args
                        and isinstance(call.args[0], ast.Constant) and isinstance(call.args[0].value, str) else ""))
            elif mark in ("xfail", "timeout"):
                forms.append(self.mark(element, mark, call).removeprefix("@").partition(";")[0])
            elif mark in ("asyncio", "anyio", "trio"):
                notes.append(f"leave out {self.text(element)}: async def tests run without a mark")
            elif mark in ("usefixtures", "filterwarnings", "parametrize"):
                notes.append(f"{self.text(element)}: {self.mark(element, mark, call).removeprefix('@')}")
            else:
                forms.append(f"vor.mark.{mark}" + (f"({args})" if call is not None else ""))
                notes.append(f"vor.mark.{mark} is a custom mark: register it under [tool.vornale] markers")
        if forms and in_class:
            form = f"{' '.join('@' + f for f in forms)} on the class"
        elif forms:
            form = f"vor_mark = [{', '.join(forms)}]" if listed else f"vor_mark = {forms[0]}"
        else:
            form = "no mark"
        return form + (f" ({'; '.join(notes)})" if notes else "")

    def in_vornale(self, text: str) -> str:
        """`text` with pytest's marks and cases spelt as vornale's (`pytest.mark.x` as `vor.mark.x`,
        `pytest.param(` as `vor.param(`), by the names the file imported them under."""
        spellings: dict[str, str] = {}
        for local, meaning in self.names.items():
            if meaning == "pytest":
                spellings[f"{local}.mark."] = "vor.mark."
                spellings[f"{local}.param("] = "vor.param("
            elif meaning == "pytest.mark":
                spellings[f"{local}."] = "vor.mark."
            elif meaning == "pytest.param":
                spellings[f"{local}("] = "vor.param("
        if not spellings:
            return text
        pattern = re.compile("(?<![\\w.])(?:" + "|".join(re.escape(k) for k in sorted(spellings, key=len,
                                                                                          reverse=True)) + ")")
        return pattern.sub(lambda m: spellings[m.group(0)], text)

    # -- the parameters of tests and pytest fixtures --------------------------------------------------

    def visit_parameters(self, tree: ast.Module) -> None:
        for function, cls in _tests_and_fixtures(tree, self):
            is_method = cls is not None
            covered = self.parametrized.get(id(function), set()) | _vor_parametrized(function)
            if cls is not None:
                covered |= self.parametrized.get(id(cls), set())
            arguments = function.args
            listed = [*arguments.posonlyargs, *arguments.args]
            if is_method and listed and not any(isinstance(d, ast.Name) and d.id == "staticmethod"
                                                for d in function.decorator_list):
                listed = listed[1:]
            defaults = len(arguments.defaults)
            if defaults:
                listed = listed[:-defaults]
            listed += [a for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults) if d is None]
            for arg in listed:
                if arg.arg in covered or _requests_fixture(arg.annotation):
                    continue
                hint = FIXTURE_HINTS.get(arg.arg)
                what = f"parameter '{arg.arg}' of {function.name}"
                if hint is not None:
                    self.found.append((arg.lineno, f"{what} is pytest's fixture: {hint}"))
                else:
                    self.found.append((arg.lineno, f"{what} -> request a fixture by annotation: "
                                                   f"{arg.arg}: vor.Fixture[...]"))


def _root_name(expr: ast.expr) -> str | None:
    """The name an attribute chain (`a.b.c`) starts from; None for any other expression."""
    while isinstance(expr, ast.Attribute):
        expr = expr.value
    return expr.id if isinstance(expr, ast.Name) else None


def _made_other(function: ast.FunctionDef | ast.AsyncFunctionDef) -> bool:
    """Whether a decorator makes the function something else (a fixture, as the advice says to write)."""
    return any(not (isinstance(d, ast.Name) and d.id in ("classmethod", "staticmethod"))
               for d in function.decorator_list)


def _shown(written: str) -> str:
    text = " ".join(written.split())
    return text if len(text) <= _SHOWN_LIMIT else text[:_SHOWN_LIMIT - 3] + "..."


def _outside_functions(body: list[ast.stmt], *, classes: bool) -> Iterator[ast.stmt]:
    """The statements of `body` and of the blocks in it (`if`, `try`, `with`, loops, `match`), and with
    `classes` of the class bodies there too: what runs when the module is imported, functions aside."""
    for statement in body:
        yield statement
        if isinstance(statement, ast.ClassDef):
            if classes:
                yield from _outside_functions(statement.body, classes=classes)
        elif not isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)):
            for field in ("body", "orelse", "finalbody"):
                inner = getattr(statement, field, None)
                if isinstance(inner, list):
                    yield from _outside_functions(inner, classes=classes)
            for part in getattr(statement, "handlers", None) or getattr(statement, "cases", None) or ():
                yield from _outside_functions(part.body, classes=classes)


def _argnames(expr: ast.expr) -> list[str] | None:
    if isinstance(expr, ast.Constant) and isinstance(expr.value, str):
        return [n.strip() for n in expr.value.split(",") if n.strip()]
    if isinstance(expr, (ast.List, ast.Tuple)) and all(
            isinstance(e, ast.Constant) and isinstance(e.value, str) for e in expr.elts):
        return [e.value for e in expr.elts]
    return None


def _requests_fixture(annotation: ast.expr | None) -> bool:
    if not isinstance(annotation, ast.Subscript):
        return isinstance(annotation, ast.Constant) and isinstance(annotation.value, str) \
            and "Fixture[" in annotation.value
    base = annotation.value
    return (isinstance(base, ast.Name) and base.id == "Fixture") or (
        isinstance(base, ast.Attribute) and base.attr == "Fixture")


def _vor_parametrized(function: ast.FunctionDef | ast.AsyncFunctionDef) -> set[str]:
    names: set[str] = set()
    for decorator in function.decorator_list:
        if isinstance(decorator, ast.Call):
            callee = decorator.func
            last = callee.attr if isinstance(callee, ast.Attribute) else callee.id if isinstance(
                callee, ast.Name) else ""
            if last == "parametrize":
                names.update(k.arg for k in decorator.keywords if k.arg)
    return names


def _tests_and_fixtures(tree: ast.Module, reader: _Reader) -> Iterator[tuple[ast.FunctionDef | ast.AsyncFunctionDef,
                                                                              ast.ClassDef | None]]:
    """Test functions, test methods of `Test*` classes, and functions decorated as pytest fixtures,
    each with its class (None for a function)."""
    def is_pytest_fixture(function: ast.FunctionDef | ast.AsyncFunctionDef) -> bool:
        for decorator in function.decorator_list:
            callee = decorator.func if isinstance(decorator, ast.Call) else decorator
            if reader.dotted(callee) in ("pytest.fixture", "pytest.yield_fixture"):
                return True
        return False

    functions = (ast.FunctionDef, ast.AsyncFunctionDef)
    for statement in tree.body:
        if isinstance(statement, functions):
            if statement.name.startswith("test_") or is_pytest_fixture(statement):
                yield statement, None
        elif isinstance(statement, ast.ClassDef):
            for member in statement.body:
                if isinstance(member, functions) and (
                        (statement.name.startswith("Test") and member.name.startswith("test_"))
                        or is_pytest_fixture(member)):
                    yield member, statement
