"""Imports test modules and fixture homes, and turns test functions into collected items.

What is a test (the same rule the static scan applies): a function named `test_*` defined in the module,
and each `test_*` method of a class named `Test*` defined in the module (reported as "TestK::test_y").
A test's parameters are either `Fixture[...]` requests or parametrize arguments.
"""

from __future__ import annotations

import itertools
import os
import sys
from types import CodeType, FunctionType, ModuleType

from .. import _marks
from .._helpers import CollectionError, Skipped
from .._marks import FixtureRef, Mark, MarkDecorator, ParamValue
from .._record import FrozenRecord, Record
from . import _funcinfo, _modload
from ._registry import (BROAD_NAMES, FixtureDef, Request, Violation, broad_types, lifetime_error, parse_request,
                        requests_of)
from ._text import shown

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any, Callable

_CO_VARKEYWORDS = 0x08  # code flag of a function taking **kwargs

_SCALAR_ID_TYPES = (str, int, float, bool, type(None))
_REPR_LIMIT = 200


class CollectedItem(Record):
    __slots__ = _fields = (
        "fn_name", "lineno", "markers", "param_id", "param_values", "is_async", "fixture_deps", "fixref_deps",
        "arranged",
    )
    fn_name: str
    lineno: int
    markers: list[str]
    param_id: str | None
    param_values: list[tuple[str, str]]
    is_async: bool
    fixture_deps: list[tuple[str, str]]
    fixref_deps: list[tuple[str, str]]
    arranged: list[Any]

    def __init__(self, fn_name: str, lineno: int, markers: list[str], param_id: str | None,
                 param_values: list[tuple[str, str]], is_async: bool, fixture_deps: list[tuple[str, str]],
                 fixref_deps: list[tuple[str, str]], arranged: list[Any]) -> None:
        self.fn_name = fn_name
        self.lineno = lineno
        self.markers = markers
        self.param_id = param_id
        self.param_values = param_values
        self.is_async = is_async
        self.fixture_deps = fixture_deps
        self.fixref_deps = fixref_deps
        self.arranged = arranged


class Case(FrozenRecord):
    """One parametrised case: its id (None for an unparametrised test) and its values by name."""

    __slots__ = _fields = ("id", "values")
    id: str | None
    values: dict[str, Any]

    def __init__(self, id: str | None, values: dict[str, Any]) -> None:
        object.__setattr__(self, "id", id)
        object.__setattr__(self, "values", values)


class TestTarget(Record):
    """Everything the executor needs to run one collected test (see `resolve_test`).

    What is the same for every test of one function lives in `shared` and is read through it; a
    target itself holds only what belongs to its own run.
    """

    __slots__ = ("module_path", "fn_name", "param_id", "func", "params", "shared")
    _fields = (
        "module_path", "fn_name", "param_id", "module", "cls", "function", "func", "params", "marks", "requests",
        "is_async", "def_line", "first_line", "last_line", "bare_lines", "shared",
    )
    module_path: str
    fn_name: str
    param_id: str | None
    func: Callable[..., Any]  # what to call (for a method: bound to a fresh instance)
    params: dict[str, Any]  # parametrize values by parameter name (fixrefs are resolved by ctx.setup)
    # What the run works out once per test function and keeps for the function's other tests.
    shared: _ResolvedFunction

    def __init__(self, module_path: str, fn_name: str, param_id: str | None, func: Callable[..., Any],
                 params: dict[str, Any], shared: _ResolvedFunction) -> None:
        self.module_path = module_path
        self.fn_name = fn_name
        self.param_id = param_id
        self.func = func
        self.params = params
        self.shared = shared

    @property
    def module(self) -> ModuleType:
        return self.shared.module

    @property
    def cls(self) -> type | None:
        return self.shared.cls

    @property
    def function(self) -> Callable[..., Any]:
        """The test as defined (for a method: the class attribute)."""
        return self.shared.function

    @property
    def marks(self) -> tuple[Mark, ...]:
        """The test's own marks, then its class's, then the module's vor_mark."""
        return self.shared.marks

    @property
    def requests(self) -> tuple[Request, ...]:
        return self.shared.requests

    @property
    def is_async(self) -> bool:
        return self.shared.is_async

    @property
    def def_line(self) -> int:
        return self.shared.def_line

    @property
    def first_line(self) -> int:
        return self.shared.line_range()[0]

    @property
    def last_line(self) -> int:
        return self.shared.line_range()[1]

    @property
    def bare_lines(self) -> list[int]:
        """Message-less assert lines inside the test function."""
        return list(self.shared.bare_lines())

    def mark(self, name: str) -> Mark | None:
        """The first mark called `name`, or None."""
        for entry in self.shared.marks:
            if entry.name == name:
                return entry
        return None


class CaseNotFound(LookupError):
    """A parameter id that the test's parametrisation no longer produces (collected from a stale cache)."""

    def __init__(self, node_id: str, param_id: str) -> None:
        super().__init__(f"parameter case '[{param_id}]' of {node_id} no longer exists; re-run to re-collect")
        self.node_id = node_id
        self.param_id = param_id


# ----- the calls the core makes ----------------------------------------------------------------------

def collect_module(module_path: str, session: Any, *, collect_violations: bool = False) -> tuple[list[Any], list[Any]]:
    """(items, violations) of one test module: imports it (asserts rewritten), registers its fixtures and
    expands parametrisation into one item per case."""
    return _collect(module_path, session, collect_violations, CollectedItem)


def collect_module_rows(module_path: str, session: Any, *,
                        collect_violations: bool = False) -> tuple[list[tuple[Any, ...]], list[Any]]:
    """`collect_module` for the core, which reads each item once and keeps nothing of it: each item is the
    tuple of its fields in the order of `CollectedItem._fields`, and items may share their lists."""
    return _collect(module_path, session, collect_violations, _row)


def _row(*fields: Any) -> tuple[Any, ...]:
    return fields


_NONE: list[Any] = []  # the empty lists of the rows (never changed)


# Modules whose import called `vor.skip()`, with its reason: each of their tests is skipped with it.
_skipped_modules: dict[str, str] = {}


def _skipped_module_items(module_path: str, record: Callable[..., Any]) -> list[Any]:
    """One item per test the source of a module that skipped at import defines (its cases unknown, since
    its decorators never ran), read as the static scan reads it."""
    import ast

    try:
        tree = ast.parse(_modload._source_bytes(module_path), module_path)
    except (OSError, SyntaxError, ValueError):
        return []
    functions = (ast.FunctionDef, ast.AsyncFunctionDef)
    found: list[tuple[str, ast.FunctionDef | ast.AsyncFunctionDef]] = []
    for statement in tree.body:
        if isinstance(statement, functions) and statement.name.startswith("test_"):
            found.append((statement.name, statement))
        elif isinstance(statement, ast.ClassDef) and statement.name.startswith("Test"):
            found.extend((f"{statement.name}::{member.name}", member) for member in statement.body
                         if isinstance(member, functions) and member.name.startswith("test_"))
    return [record(fn_name, node.lineno, [], None, [], isinstance(node, ast.AsyncFunctionDef), [], [], [])
            for fn_name, node in dict(found).items()]


def _collect(module_path: str, session: Any, collect_violations: bool,
             record: Callable[..., Any]) -> tuple[list[Any], list[Any]]:
    try:
        module = _modload.load_module(module_path)
    except ModuleNotFoundError as exc:
        if exc.name != "pytest":
            raise
        # A suite that keeps pytest's plain helpers needs pytest installed beside vornale.
        raise CollectionError(f"{module_path} imports pytest, which is not installed: install it to keep "
                              f"pytest.raises and pytest.approx, or write vor.raises and math.isclose") from exc
    except Skipped as exc:
        # `vor.skip()` at module level (a dependency that failed to import, say): every test the file
        # defines is named and reported skipped with the reason, none passed over in silence.
        _skipped_modules[module_path] = exc.reason
        return _skipped_module_items(module_path, record), []
    definitions = _register_test_module(session, module_path, module)
    violations: list[Violation] = []
    if collect_violations:
        violations.extend(registration_violations(definitions, test_module=True))
    module_marks = _module_marks(module, module_path, violations if collect_violations else None)
    items: list[Any] = []
    # What every test that carries nothing of its own and takes no argument shares: its marks are the
    # module's, and it needs the fixtures every test here needs (worked out at the first such test).
    plain: tuple[list[str], list[tuple[str, str]], tuple[Mark, ...]] | None = None
    rows = record is _row
    resolved = _resolved.get(module_path)
    if resolved is None:
        resolved = _resolved[module_path] = {}
    problems: list[str] = []
    classes_read: set[type] = set()
    for fn_name, cls, function in iter_tests(module):
        if cls is not None and cls not in classes_read:
            classes_read.add(cls)
            said = _class_vor_mark(cls, fn_name.rpartition("::")[0])
            if said:
                problems.append(f"{module_path}::{said}")
        if cls is None and type(function) is FunctionType and not function.__dict__ and not collect_violations:
            code = function.__code__
            if not code.co_argcount and not code.co_kwonlyargcount:
                if plain is None:
                    plain = (list(dict.fromkeys(m.name for m in module_marks if m.name != "parametrize")),
                             fixture_closure(session, module_path, [], [], f"{module_path}::{fn_name}"),
                             tuple(module_marks))
                markers, fixture_deps, marks = plain
                is_async = bool(code.co_flags & _funcinfo._CO_COROUTINE)
                lineno = _funcinfo.code_def_line(code)
                # The run resolves the same function again; what collection worked out is kept for it.
                resolved[fn_name] = _ResolvedFunction(fn_name, module, None, function, _PLAIN_CASES, None, marks, (),
                                                      is_async, lineno)
                if rows:
                    items.append((fn_name, lineno, markers, None, _NONE, is_async, fixture_deps, _NONE, _NONE))
                else:
                    items.append(CollectedItem(fn_name, lineno, markers[:], None, [], is_async, fixture_deps[:], [],
                                               []))
                continue
        try:
            items.extend(_items_for(session, module_path, fn_name, cls, function, module_marks,
                                    violations if collect_violations else None, module=module, record=record))
        except CollectionError as exc:
            # Every test's problem at once, not one run per test.
            problems.append(str(exc))
            continue
        if collect_violations:
            # Every collected test, inherited and generated ones too; the core keeps the static scan's
            # verdict for the tests the file defines directly.
            lines = _funcinfo.bare_assert_lines(function.__func__ if isinstance(function, (staticmethod, classmethod))
                                                else function)
            if lines:
                violations.append(Violation(f"{module_path}::{fn_name}", "bare_assert", " ".join(map(str, lines))))
    if problems:
        problems.extend(_missing_fixtures(session, module_path, items, rows))
        raise CollectionError(_without_repeated_hints(problems))
    return items, violations


def _missing_fixtures(session: Any, module_path: str, items: list[Any], rows: bool) -> list[str]:
    """"{test} - fixture '{name}' not found" for each fixture a collected test of the module asks for that
    does not exist where it lives. The module's other problems keep all its tests from the run's own
    check of fixture names, which would otherwise name these only in the run after they are mended."""
    resolve_name = session.registry.resolve_name
    said: set[tuple[str, str]] = set()
    found = []
    for item in items:
        fn_name, asked = (item[0], (*item[6], *item[7])) if rows else (item.fn_name,
                                                                          (*item.fixture_deps, *item.fixref_deps))
        for name, _ in asked:
            if (fn_name, name) in said:
                continue
            said.add((fn_name, name))
            if resolve_name(name, module_path) is not None:
                continue
            from ._pytest_habits import parameter_hint

            hint = parameter_hint(name)
            found.append(f"{module_path}::{fn_name} - fixture '{name}' not found"
                         + (f": it is pytest's fixture; {hint}" if hint else ""))
    return found


def _without_repeated_hints(problems: list[str]) -> str:
    """The problems of a module's tests, one after another, each hint said once: fifty tests asking for
    the same missing name need its hint only the first time."""
    said: set[str] = set()
    lines = []
    for line in "\n".join(problems).split("\n"):
        if line.startswith("hint: "):
            if line in said:
                continue
            said.add(line)
        lines.append(line)
    return "\n".join(lines)


def register_module_fixtures(module_path: str, session: Any) -> str:
    """Imports a test module that defines fixtures and registers them, as collecting it would, and answers
    the registry's digest of the fixtures its tests see: the module's stored items may stand in for
    collecting it only while that digest is the one they were stored with."""
    module = _modload.load_module(module_path)
    _register_test_module(session, module_path, module)
    return session.registry.fixture_key(module_path)


def register_module_source_fixtures_for_module(*, registry: Any, fixture_module_path: str,
                                               anchor_package_path: str) -> None:
    """Imports a fixture home (`__fixtures__.py` or a package `__init__.py`) and anchors its fixtures at
    `anchor_package_path`."""
    module = _modload.load_module(fixture_module_path)
    kind = "init" if os.path.basename(fixture_module_path) == "__init__.py" else "fixtures"
    registry.register_module(module, origin="anchored", scope=anchor_package_path, home=fixture_module_path,
                             kind=kind)


def register_plugin_source_fixtures_for_module(*, registry: Any, fixture_module_path: str, plugin_module: str,
                                               namespace: str, autouse_names: list[str]) -> None:
    """Imports a plugin's `__fixtures__.py`; its fixtures are visible everywhere."""
    module = _modload.load_module(fixture_module_path)
    registry.register_module(module, origin="plugin", scope=None, home=fixture_module_path, kind="plugin",
                             namespace=namespace, autouse_names=autouse_names, plugin=plugin_module)


# ----- the executor's entry ------------------------------------------------------------------------

def resolve_test(session: Any, module_path: str, fn_name: str, param_id: str | None) -> TestTarget:
    """Finds a collected test again: imports its module (shared with collection), registers the module's
    fixtures if collection came from the cache, instantiates the class of a method with no arguments,
    and re-expands the parametrisation to pick the case `param_id`.

    Raises LookupError when the function is gone and CaseNotFound when the case is gone, and what
    `vor.skip()` raised when the module skipped at import.
    """
    skipped = _skipped_modules.get(module_path)
    if skipped is not None:
        raise Skipped(skipped)
    module = _modload.load_module(module_path)
    if not session.registry.has_home(module_path):
        _register_test_module(session, module_path, module)
    found = _resolved.get(module_path, _NO_TESTS).get(fn_name)
    if found is None or not found.holds(module, fn_name):
        cls, function = _find_function(module, module_path, fn_name)
        found = _resolved_function(module, module_path, fn_name, cls, function, found)
    case = found.cases.get(param_id)
    if case is None:
        node_id = f"{module_path}::{fn_name}"
        first_id = found.first_case_id
        if param_id is None:
            raise CaseNotFound(node_id, "") if first_id is not None else LookupError(node_id)
        raise CaseNotFound(node_id, param_id)
    cls = found.cls
    # A method runs on an instance of its own, made for this test alone, and is looked up there by the
    # name it was collected under: the function's own `__name__` may be shared by several tests (a
    # class body binding one helper under many names) or belong to no attribute at all.
    func = found.function if cls is None else getattr(cls(), fn_name.rpartition("::")[2])
    return TestTarget(module_path, fn_name, param_id, func, dict(case.values), found)


class _ResolvedFunction:
    """What `resolve_test` works out once per test function rather than once per test. The lines are
    read from the source only when first asked for; the executor keeps what it derives from the
    function (marks, lines) in `derived`."""

    __slots__ = ("fn_name", "module", "cls", "function", "vor_mark", "cases", "first_case_id", "marks", "requests",
                 "is_async", "_def_line", "_line_range", "_bare_lines", "derived", "no_message_lines")

    def __init__(self, fn_name: str, module: ModuleType, cls: type | None, function: Any,
                 cases: dict[str | None, Case], first_case_id: str | None, marks: tuple[Mark, ...],
                 requests: tuple[Request, ...], is_async: bool, def_line: int | None) -> None:
        self.fn_name = fn_name
        self.module = module
        self.cls = cls
        self.function = function
        self.vor_mark = vars(module).get("vor_mark")
        self.cases = cases  # by id, the first case of each id
        self.first_case_id = first_case_id
        self.marks = marks
        self.requests = requests
        self.is_async = is_async
        self._def_line = def_line
        self._line_range: tuple[int, int] | None = None
        self._bare_lines: list[int] | None = None
        self.derived: Any = None
        self.no_message_lines: list[int] | None = None  # the executor's, worked out on the first pass

    def holds(self, module: ModuleType, fn_name: str) -> bool:
        """True while `module` still defines this very test function (and the same module marks), so
        that looking it up again would find what this entry was made from."""
        if module is not self.module:
            return False
        namespace = vars(module)
        if namespace.get("vor_mark") is not self.vor_mark:
            return False
        cls = self.cls
        if cls is None:
            return namespace.get(fn_name) is self.function
        class_name, _, method_name = fn_name.rpartition("::")
        owner = namespace.get(class_name) if "::" not in class_name else class_at(module, class_name)
        # A method found in the class's own namespace is the first its lookup meets; an inherited one
        # takes the full lookup again.
        return owner is cls and vars(cls).get(method_name) is self.function

    @property
    def raw(self) -> Any:
        """The function under a staticmethod or classmethod wrapper."""
        function = self.function
        return function.__func__ if isinstance(function, (staticmethod, classmethod)) else function

    @property
    def def_line(self) -> int:
        if self._def_line is None:
            self._def_line = _funcinfo.def_line(self.raw)
        return self._def_line

    def line_range(self) -> tuple[int, int]:
        if self._line_range is None:
            self._line_range = _funcinfo.line_range(_funcinfo.unwrap(self.function))
        return self._line_range

    def bare_lines(self) -> list[int]:
        if self._bare_lines is None:
            first, last = self.line_range()
            target_fn = _funcinfo.unwrap(self.function)
            # The rewriter records lines under the name the `def` statement gives, which is the code's.
            code = getattr(target_fn, "__code__", None)
            name = code.co_name if code is not None else getattr(target_fn, "__name__", self.fn_name)
            self._bare_lines = _modload.bare_lines(self.module, name, first, last)
        return self._bare_lines


# Per module path and test name, for tests that `_plain_function` does not read. A parametrised test is
# resolved once per case, and expanding its cases each time would make a test of n cases cost n
# expansions of n cases each. An entry is used only while the module still holds the same function and
# module marks (`_ResolvedFunction.holds`). By module path, then by test name: a key of its own per test
# (a tuple) would be one more object per test for every garbage collection to walk.
_resolved: dict[str, dict[str, _ResolvedFunction]] = {}
_NO_TESTS: dict[str, _ResolvedFunction] = {}  # never changed

_PLAIN_CASE = Case(None, {})  # the one case of a test without parameters; never changed
_PLAIN_CASES = {None: _PLAIN_CASE}


def _resolved_function(module: ModuleType, module_path: str, fn_name: str, cls: type | None,
                       function: Any, found: _ResolvedFunction | None) -> _ResolvedFunction:
    """The entry for the function `_find_function` found: `found` (the one kept so far) while it was made
    from that function, else a new one."""
    if found is not None and found.module is module and found.function is function and found.cls is cls \
            and found.vor_mark is vars(module).get("vor_mark"):
        return found
    found = _plain_function(module, module_path, fn_name, cls, function)
    if found is None:
        info = _test_info(None, module_path, fn_name, cls, function, _module_marks(module, module_path, None), None,
                          with_closure=False)
        return _remember(module, module_path, fn_name, function, info)
    # A plain test is a single test, run once: kept for the rest of the run, its entry would only add to
    # every garbage collection's work.
    return found


def _plain_function(module: ModuleType, module_path: str, fn_name: str, cls: type | None,
                    function: Any) -> _ResolvedFunction | None:
    """The entry of a test that carries nothing of its own (no marks, no parametrisation, no wrapper: its
    attribute dictionary is empty) and whose parameters are all fixture requests or have defaults, read
    without the rest of `_test_info`, which gives the same answer for it; None for every other test.
    Its `def` line is read from the source only if a failure asks for it."""
    if type(function) is not FunctionType or function.__dict__:
        return None
    code = function.__code__
    if code.co_argcount == (0 if cls is None else 1) and not code.co_kwonlyargcount:
        requests: list[Request] | None = []  # nothing to ask for: `self` at most
    else:
        requests = _fixture_requests(function, code) if cls is None else None
        if requests is None:
            requests, plain = requests_of(function, skip_first=cls is not None,
                                          params=_funcinfo.parameters(function))
            if plain:
                return None  # the general reading says what is wrong with it
    marks = _module_marks(module, module_path, None)
    if cls is not None:
        marks = class_marks(cls) + marks
    return _ResolvedFunction(fn_name, module, cls, function, _PLAIN_CASES, None, tuple(marks),
                             _shared_requests(requests), bool(code.co_flags & _funcinfo._CO_COROUTINE), None)


def _fixture_requests(function: FunctionType, code: CodeType) -> list[Request] | None:
    """What `requests_of` answers for a function whose parameters are all plain positional ones without
    defaults, each annotated `Fixture[...]` (most tests that ask for fixtures), read without its general
    steps; None for any other function."""
    if code.co_posonlyargcount or code.co_kwonlyargcount or function.__defaults__ is not None:
        return None
    annotate = function.__annotate__
    try:
        # Evaluated without being kept on the function: every test function holding a dictionary and its
        # values of its own for the rest of the run adds to each garbage collection's work.
        annotations = annotate(_VALUE_FORMAT) if annotate is not None else function.__annotations__
    except Exception:
        return None  # names that do not resolve: the general reading takes them as forward references
    if type(annotations) is not dict:
        return None
    requests = []
    for name in code.co_varnames[:code.co_argcount]:
        annotation = annotations.get(name, _UNANNOTATED)
        request = parse_request(name, annotation) if annotation is not _UNANNOTATED else None
        if request is None:
            return None
        requests.append(request)
    return requests


_UNANNOTATED = object()
_VALUE_FORMAT = 1  # `annotationlib.Format.VALUE`, what `__annotations__` asks `__annotate__` for

# Request tuples by the identities of their requests: the test functions of a suite mostly ask for the same
# few fixtures, and each function kept for the run holding a tuple of its own adds to every garbage
# collection's work. A tuple keeps its requests alive, so the identities in its key stay theirs.
_request_tuples: dict[tuple[int, ...], tuple[Request, ...]] = {}


def _shared_requests(requests: list[Request]) -> tuple[Request, ...]:
    if not requests:
        return ()
    key = tuple(map(id, requests))
    known = _request_tuples.get(key)
    if known is None:
        known = _request_tuples[key] = tuple(requests)
    return known


def _remember(module: ModuleType, module_path: str, fn_name: str, function: Any, info: _TestInfo) -> _ResolvedFunction:
    class_name, sep, _ = fn_name.rpartition("::")
    cls = (vars(module).get(class_name) if "::" not in class_name else class_at(module, class_name)) if sep else None
    if len(info.cases) == 1 and info.cases[0] is _PLAIN_CASE:
        cases = _PLAIN_CASES  # most tests
    else:
        cases = {}
        for case in info.cases:
            cases.setdefault(case.id, case)
    found = _ResolvedFunction(fn_name, module, cls, function, cases, info.cases[0].id if info.cases else None,
                              tuple(info.marks), tuple(info.requests), info.is_async, info.def_line)
    known = _resolved.get(module_path)
    if known is None:
        known = _resolved[module_path] = {}
    known[fn_name] = found
    return found


def ensure_module_registered(session: Any, module_path: str, module: ModuleType | None = None) -> bool:
    """Registers a test module's own fixtures when collection did not (its items came from the cache).
    True when it registered them now."""
    if session.registry.has_home(module_path):
        return False
    if module is None:
        if not os.path.isfile(module_path):
            return False
        module = _modload.load_module(module_path)
    _register_test_module(session, module_path, module)
    return True


# ----- collection internals ---------------------------------------------------------------------

def _register_test_module(session: Any, module_path: str, module: ModuleType) -> list[FixtureDef]:
    return session.registry.register_module(module, origin="module", scope=module_path, home=module_path,
                                            kind="module")


def iter_tests(module: ModuleType) -> list[tuple[str, type | None, Callable[..., Any]]]:
    """(fn_name, class or None, function) of every test of the module, in definition order."""
    name = module.__name__
    found: list[tuple[str, type | None, Callable[..., Any]]] = []
    # Every unittest class the module defines at once, one line each, not only the first, whatever
    # its name: a `FooTest` suite passed over in silence would end green with nothing run.
    # A unittest class bound by other means (imported, made by a factory) is refused too when it holds
    # tests: pytest runs it under whatever name the module binds it to.
    test_case = _unittest_case()
    if test_case is not None:
        cases = [(attr, value) for attr, value in list(vars(module).items())
                 if isinstance(value, type) and issubclass(value, test_case) and value is not test_case
                 and (value.__module__ == name or _holds_unittest_tests(value))]
        if cases:
            raise CollectionError("\n".join(_unittest_refusal(module, attr, value) for attr, value in cases))
    for attr, value in list(vars(module).items()):
        # A test is found under the name the module binds it to, whatever the function calls itself
        # (`test_x = _check`, a function made by a factory); a test imported from another module is
        # that module's.
        if attr.startswith("test_") and isinstance(value, FunctionType) and value.__module__ == name:
            found.append((attr, None, value))
        elif attr.startswith("Test") and isinstance(value, type) and value.__module__ == name:
            _add_class_tests(found, module, attr, value, ())
    from ._pytest_bound import refusal_of_bound_habits

    refusal = refusal_of_bound_habits(module, found)
    if refusal is not None:
        raise CollectionError(refusal)
    return found


def _add_class_tests(found: list[tuple[str, type | None, Callable[..., Any]]], module: ModuleType, path: str,
                     cls: type, outer: tuple[type, ...]) -> None:
    """The tests of the class `cls` bound at `path` ("TestA" or "TestA::TestB"), then those of the test
    classes it holds, as pytest collects them ("TestA::TestB::test_c")."""
    if _marks.get_parametrizations(cls):
        raise CollectionError(f"parametrize applies to test functions, not to the class {path} in "
                              f"{module.__file__}; put it on the methods")
    # pytest runs a unittest class a test class holds, whatever its name, as one the module binds.
    test_case = _unittest_case()
    if test_case is not None:
        held = [(f"{path}::{attr}", value) for attr, value in _bound_classes(cls)
                if issubclass(value, test_case) and value is not test_case
                and (value.__module__ == module.__name__ or _holds_unittest_tests(value))]
        if held:
            raise CollectionError("\n".join(_unittest_refusal(module, attr, value) for attr, value in held))
    for method_name, method in _class_tests(cls):
        found.append((f"{path}::{method_name}", cls, method))
    outer = (*outer, cls)
    for inner_name, inner in _inner_classes(cls, module.__name__):
        if inner in outer:
            continue  # a class that holds itself (or an enclosing class) under another name
        _enclosing[inner] = outer
        _add_class_tests(found, module, f"{path}::{inner_name}", inner, outer)


def _inner_classes(cls: type, module_name: str) -> list[tuple[str, type]]:
    """The `Test*` classes the class binds (or inherits) that its module defines, in definition order."""
    return [(attr, value) for attr, value in _bound_classes(cls)
            if attr.startswith("Test") and value.__module__ == module_name]


def _bound_classes(cls: type) -> list[tuple[str, type]]:
    """(name, class) of every class the class binds or inherits, the first binding of a name deciding."""
    return [(attr, value) for attr, value in _first_bindings(cls) if isinstance(value, type)]


def _first_bindings(cls: type) -> Iterator[tuple[str, Any]]:
    """(name, value) of every name the class binds or inherits, as its attribute lookup finds it."""
    seen: set[str] = set()
    for klass in cls.__mro__:
        if klass is object:
            continue
        for attr, value in vars(klass).items():
            if attr not in seen:
                seen.add(attr)
                yield attr, value


# The classes enclosing each nested test class, outermost first: their marks apply to its tests too.
_enclosing: dict[type, tuple[type, ...]] = {}


def class_at(module: ModuleType, path: str) -> type | None:
    """The class at `path` ("TestA::TestB") of the module, as `_add_class_tests` finds it, or None."""
    names = path.split("::")
    cls = vars(module).get(names[0])
    outer: tuple[type, ...] = ()
    for inner_name in names[1:]:
        if not isinstance(cls, type):
            return None
        outer = (*outer, cls)
        cls = dict(_inner_classes(cls, module.__name__)).get(inner_name)
        if isinstance(cls, type):
            _enclosing[cls] = outer
    return cls if isinstance(cls, type) else None


def class_marks(cls: type) -> list[Mark]:
    """The marks of a test class, then those of the classes that enclose it, innermost first."""
    marks = _marks.get_marks(cls)
    for outer in reversed(_enclosing.get(cls, ())):
        marks += _marks.get_marks(outer)
    return marks


def _holds_unittest_tests(cls: type) -> bool:
    """Whether unittest (and pytest) would run tests of `cls`: methods named test*, or runTest."""
    if getattr(cls, "__test__", True) is False:
        return False
    import unittest

    try:
        return bool(unittest.defaultTestLoader.getTestCaseNames(cls)) or callable(getattr(cls, "runTest", None))
    except Exception:
        return True  # a class that cannot be read is refused rather than passed over


def _unittest_refusal(module: ModuleType, attr: str, value: type) -> str:
    said = f"{module.__file__}::{attr} is a unittest.TestCase; vornale runs plain test classes"
    if value.__module__ != module.__name__:
        owner = _factory_owner(module, value)
        if owner is not None:
            owner_name, machine = owner
            if machine:
                test = "test_" + "".join(f"_{c.lower()}" if c.isupper() else c for c in owner_name).lstrip("_")
                return (f"{said}, and this one is made by {owner_name}.TestCase: write a test function that "
                        f"runs the state machine instead, e.g. def {test}(): run_state_machine_as_test({owner_name})")
            return (f"{said}, and this one is made by {owner_name}.TestCase: write a test function that runs what "
                    f"it runs")
    text = (f"{said}: write it as a class named Test* without base classes (or as test_* functions), its setUp "
            f"and tearDown as fixtures and its self.assert* calls as assert statements")
    if value.__module__ == module.__name__:
        return text
    return (f"{text}; it is imported from {value.__module__}: write it there as a plain class and bind it here "
            f"as a class of this module (class Test{value.__name__}({value.__name__}): pass), since a test "
            f"class another module defines is that module's")


def _factory_owner(module: ModuleType, value: type) -> tuple[str, bool] | None:
    """(name, whether it is a state machine) of the class of this module whose `TestCase` attribute made
    `value`, or None."""
    owner_name, dot, last = value.__qualname__.rpartition(".")
    if not dot or last != "TestCase":
        return None
    owner = vars(module).get(owner_name.rpartition(".")[2])
    if not isinstance(owner, type):
        return None
    machine = any(base.__name__ == "RuleBasedStateMachine" for base in owner.__mro__)
    return owner_name.rpartition(".")[2], machine


def _unittest_case() -> type | None:
    # Without unittest imported no class can derive from its TestCase; importing it here would cost
    # every run the module's import.
    unittest = sys.modules.get("unittest")
    test_case = getattr(unittest, "TestCase", None) if unittest is not None else None
    return test_case if isinstance(test_case, type) else None


def _class_tests(cls: type) -> list[tuple[str, Callable[..., Any]]]:
    result = []
    for attr, value in _first_bindings(cls):
        if attr.startswith("test_"):
            raw = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
            if isinstance(raw, FunctionType):
                result.append((attr, value))
    return result


def _find_function(module: ModuleType, module_path: str, fn_name: str) -> tuple[type | None, Any]:
    class_name, sep, method_name = fn_name.rpartition("::")
    if not sep:
        function = vars(module).get(fn_name)
        if not isinstance(function, FunctionType):
            raise LookupError(f"test {module_path}::{fn_name} no longer exists; re-run to re-collect")
        return None, function
    cls = vars(module).get(class_name) if "::" not in class_name else class_at(module, class_name)
    if not isinstance(cls, type):
        raise LookupError(f"test class {class_name} of {module_path} no longer exists; re-run to re-collect")
    value = _class_test(cls, method_name)
    if value is None:
        raise LookupError(f"test {module_path}::{fn_name} no longer exists; re-run to re-collect")
    return cls, value


def _class_test(cls: type, method_name: str) -> Any:
    """The method `_class_tests` lists under `method_name`, or None: the first class of the method
    resolution order that binds the name decides, as there. Found by name, not by a walk over every
    member: a class of n tests resolves each of them, and n walks of n members would cost the square."""
    if not method_name.startswith("test_"):
        return None
    for klass in cls.__mro__:
        if klass is object:
            continue
        value = vars(klass).get(method_name, _ABSENT)
        if value is _ABSENT:
            continue
        raw = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
        return value if isinstance(raw, FunctionType) else None
    return None


_ABSENT = object()


def _class_vor_mark(cls: type, class_path: str) -> str | None:
    """What to say of a `vor_mark` in the body of a test class: only the module's is read, so marks put
    there would be dropped without a word."""
    if "vor_mark" not in vars(cls):
        return None
    name = class_path.rpartition("::")[2]
    return (f"{class_path} sets vor_mark in its body, which is read only at module level: put its marks "
            f"on the class as decorators (@vor.mark.NAME above class {name})")


def _module_marks(module: ModuleType, module_path: str, violations: list[Violation] | None) -> list[Mark]:
    value = vars(module).get("vor_mark")
    if value is None:
        return []
    entries = list(value) if isinstance(value, (list, tuple)) else [value]
    marks: list[Mark] = []
    for entry in entries:
        mark = entry.mark if isinstance(entry, MarkDecorator) else entry if isinstance(entry, Mark) else None
        if mark is None:
            if violations is not None:
                violations.append(Violation(module_path, "invalid_module_mark", _short_repr(entry)))
            continue
        if violations is not None and mark.name in ("skip", "xfail") and mark.reason is None:
            violations.append(Violation(module_path, "invalid_module_mark", f"mark.{mark.name}"))
        marks.append(mark)
    return marks


class _TestInfo(Record):
    __slots__ = _fields = (
        "marks", "requests", "cases", "is_async", "def_line", "fixture_deps", "arranged", "own_marks",
    )
    marks: list[Mark]
    requests: list[Request]
    cases: list[Case]
    is_async: bool
    def_line: int
    fixture_deps: list[tuple[str, str]]
    arranged: list[Any]
    own_marks: int  # how many of `marks` belong to the test and its class (the rest are the module's)

    def __init__(self, marks: list[Mark], requests: list[Request], cases: list[Case], is_async: bool, def_line: int,
                 fixture_deps: list[tuple[str, str]], arranged: list[Any], own_marks: int) -> None:
        self.marks = marks
        self.requests = requests
        self.cases = cases
        self.is_async = is_async
        self.def_line = def_line
        self.fixture_deps = fixture_deps
        self.arranged = arranged
        self.own_marks = own_marks


def _plain_parameters_message(session: Any, module_path: str, test_id: str, names: list[str]) -> str:
    """The error for every parameter of one test that asks for nothing, each with its hint."""
    return "\n".join(_plain_parameter_message(session, module_path, test_id, name) for name in names)


def _plain_parameter_message(session: Any, module_path: str, test_id: str, name: str) -> str:
    """The error for a parameter that asks for nothing, with the way to ask for a fixture of that
    name when the test can see one: fixtures are requested by annotation, never by name alone."""
    message = f"test {test_id} has parameter '{name}' that is neither a fixture nor parametrized"
    try:
        definition = session.registry.resolve_name(name, module_path)
    except Exception:  # the hint is a courtesy; the error stands without it
        definition = None
    if definition is not None:
        shown = definition.type_name or "..."
        message += (f"\nhint: a fixture named '{name}' exists; request it with an annotation: "
                    f"{name}: vor.Fixture[{shown}]")
    else:
        from ._pytest_habits import parameter_hint

        hint = parameter_hint(name)
        if hint is not None:
            message += f"\nhint: '{name}' is pytest's fixture: {hint}"
    return message


def _test_info(session: Any, module_path: str, fn_name: str, cls: type | None, function: Any,
               module_marks: list[Mark], violations: list[Violation] | None, *, with_closure: bool) -> _TestInfo:
    if type(function) is FunctionType and not function.__dict__:
        info = _bare_test_info(session, module_path, fn_name, cls, function, module_marks, with_closure)
        if info is not None:
            return info
    test_id = f"{module_path}::{fn_name}"
    raw = function.__func__ if isinstance(function, (staticmethod, classmethod)) else function
    is_method = cls is not None and not isinstance(function, staticmethod)
    marks = _marks.get_marks(raw)
    if cls is not None:
        marks += class_marks(cls)
    if module_marks:
        marks += module_marks
    all_params = _funcinfo.parameters(raw)
    requests, plain = requests_of(raw, skip_first=is_method, params=all_params)
    parametrizations = _marks.get_parametrizations(raw)
    if not parametrizations:
        # Most tests: one case, nothing to check but that every parameter is a fixture.
        if plain:
            raise CollectionError(_plain_parameters_message(session, module_path, test_id, plain))
        cases, fixrefs = [Case(None, {})], []
    else:
        arguments = [entry for p in parametrizations for entry in p.arguments]
        arg_names = [name for name, _ in arguments]
        duplicates = {n for n in arg_names if arg_names.count(n) > 1}
        if duplicates:
            raise CollectionError(f"test {test_id} parametrizes '{sorted(duplicates)[0]}' more than once")
        param_names = set(arg_names)
        known = {n for n, _ in all_params}
        for name in arg_names:
            if name not in known and not _takes_var_keywords(raw):
                raise CollectionError(f"parametrize argument '{name}' of test {test_id} is not a parameter of the test")
        unasked = [name for name in plain if name not in param_names]
        if unasked:
            raise CollectionError(_plain_parameters_message(session, module_path, test_id, unasked))
        requests = [r for r in requests if r.param not in param_names]
        cases = expand_cases(test_id, arguments)
        fixrefs = list(dict.fromkeys((v.name, n) for case in cases for n, v in case.values.items()
                                     if isinstance(v, FixtureRef))) if with_closure else []
    fixture_deps = fixture_closure(session, module_path, requests, fixrefs, test_id) if with_closure else []
    return _TestInfo(marks=marks, requests=requests, cases=cases, is_async=_funcinfo.is_coroutine_function(raw),
                     def_line=_funcinfo.def_line(raw), fixture_deps=fixture_deps,
                     arranged=[r.arranged for r in requests], own_marks=len(marks) - len(module_marks))


def _bare_test_info(session: Any, module_path: str, fn_name: str, cls: type | None, function: FunctionType,
                    module_marks: list[Mark], with_closure: bool) -> _TestInfo | None:
    """What `_test_info` answers for a test function that carries nothing of its own (its attribute
    dictionary is empty: no marks, no parametrisation, no wrapper) and whose parameters are all fixture
    requests, read without the general steps (most tests of a suite, each collected once per cold
    run); None for every other test, which the general reading takes."""
    code = function.__code__
    if code.co_argcount == (0 if cls is None else 1) and not code.co_kwonlyargcount:
        requests: list[Request] = []  # nothing to ask for: `self` at most
    elif cls is None:
        found = _fixture_requests(function, code)
        if found is None:
            return None
        requests = found
    else:
        return None
    marks = class_marks(cls) if cls is not None else []
    if module_marks:
        marks += module_marks
    fixture_deps = fixture_closure(session, module_path, requests, [], f"{module_path}::{fn_name}") \
        if with_closure else []
    # A function whose attribute dictionary is empty carries no coroutine mark: its code flags answer.
    return _TestInfo(marks, requests, [_PLAIN_CASE], bool(code.co_flags & _funcinfo._CO_COROUTINE),
                     _funcinfo.code_def_line(code), fixture_deps, [r.arranged for r in requests],
                     len(marks) - len(module_marks))


def _takes_var_keywords(func: Any) -> bool:
    code = _funcinfo.code_of(func)
    return bool(code is not None and code.co_flags & _CO_VARKEYWORDS)


def _items_for(session: Any, module_path: str, fn_name: str, cls: type | None, function: Any,
               module_marks: list[Mark], violations: list[Violation] | None, *,
               module: ModuleType | None = None, record: Callable[..., Any] = CollectedItem) -> list[Any]:
    info = _test_info(session, module_path, fn_name, cls, function, module_marks, violations, with_closure=True)
    if module is not None:
        # The run resolves the same function again; what collection worked out is kept for it.
        _remember(module, module_path, fn_name, function, info)
    markers = list(dict.fromkeys(m.name for m in info.marks if m.name != "parametrize")) if info.marks else []
    lineno, is_async, fixture_deps, arranged = info.def_line, bool(info.is_async), info.fixture_deps, info.arranged
    items = []
    last = len(info.cases) - 1
    for index, case in enumerate(info.cases):
        values = case.values
        if values:
            fixref_deps = [(v.name, n) for n, v in values.items() if isinstance(v, FixtureRef)]
            param_values = [(n, _short_repr(v)) for n, v in values.items()]
        else:
            fixref_deps, param_values = [], []
        # Each item holds lists of its own (the core may keep them): the last takes the ones made for this
        # test (nothing else keeps them), the others copies.
        if index == last:
            items.append(record(fn_name, lineno, markers, case.id, param_values, is_async, fixture_deps,
                                fixref_deps, arranged))
        else:
            items.append(record(fn_name, lineno, markers[:], case.id, param_values, is_async,
                                fixture_deps[:], fixref_deps, arranged[:]))
    if violations is not None:
        _test_violations(module_path, fn_name, function, cls, info, violations)
    return items


def _test_violations(module_path: str, fn_name: str, function: Any, cls: type | None, info: _TestInfo,
                     violations: list[Violation]) -> None:
    base = f"{module_path}::{fn_name}"
    node_ids = [base if c.id is None else f"{base}[{c.id}]" for c in info.cases]
    for mark in info.marks[:info.own_marks]:  # module marks are checked once, for the module
        if mark.name in ("skip", "xfail") and mark.reason is None:
            for node_id in node_ids:
                violations.append(Violation(node_id, "missing_mark_reason", mark.name))
    raw = function.__func__ if isinstance(function, (staticmethod, classmethod)) else function
    for parametrization in _marks.get_parametrizations(raw):
        if all(len(cases) == 1 for _, cases in parametrization.arguments) and len(info.cases) == 1:
            violations.append(Violation(node_ids[0], "single_case_parametrize", ""))
            break
    for case, node_id in zip(info.cases, node_ids):
        for name, value in case.values.items():
            if isinstance(value, dict):
                violations.append(Violation(node_id, "dict_parametrize", name))
                break


def expand_cases(test_id: str, arguments: list[tuple[str, tuple[Any, ...]]]) -> list[Case]:
    """The cartesian product of the parametrize arguments, in the order written, with their ids."""
    if not arguments:
        return [Case(None, {})]
    for name, cases in arguments:
        if not cases:
            raise CollectionError(f"parametrize argument '{name}' of test {test_id} has no cases")
    per_argument = []
    for name, cases in arguments:
        per_argument.append([(name, _case_id(name, index, value), _unwrap(value)) for index, value in enumerate(cases)])
    result: list[Case] = []
    seen: dict[str, int] = {}
    for combination in itertools.product(*per_argument):
        case_id = "-".join(part_id for _, part_id, _ in combination)
        count = seen.get(case_id, 0)
        seen[case_id] = count + 1
        if count:
            case_id = f"{case_id}~{count}"
        result.append(Case(case_id, {name: value for name, _, value in combination}))
    return result


def _unwrap(value: Any) -> Any:
    return value.value if isinstance(value, ParamValue) else value


def _case_id(name: str, index: int, value: Any) -> str:
    if isinstance(value, ParamValue):
        if value.id is not None:
            # The core shows an id that is not valid Unicode escaped; the case must be found by that text.
            return shown(value.id)
        value = value.value
    if isinstance(value, FixtureRef):
        return value.name
    if isinstance(value, _SCALAR_ID_TYPES):
        text = str(value)
        if text and text.isprintable() and "[" not in text and "]" not in text:
            return text
    return f"{name}{index}"


def _short_repr(value: Any) -> str:
    try:
        text = repr(value)
    except Exception:
        text = f"<{type(value).__name__} (repr failed)>"
    return text if len(text) <= _REPR_LIMIT else text[:_REPR_LIMIT - 3] + "..."


def fixture_closure(session: Any, path: str, requests: list[Request], fixrefs: list[tuple[str, str]],
                    test_id: str) -> list[tuple[str, str]]:
    """(fixture name, requesting parameter) for everything a test needs, in set-up order: autouse
    fixtures ("" as parameter), then each request after its own dependencies. A name that does not
    resolve is listed as requested, so validation can report it."""
    registry = session.registry
    # Tests of one module mostly ask for the same fixtures: the answer depends only on the names asked
    # for (with their parameters) and on what is visible at `path`, which the memo is dropped with. A
    # failure is not kept: its message names the test.
    memo = registry.path_memo(path)
    key = ("closure", tuple([(r.name, r.param) for r in requests]), tuple(fixrefs))
    known = memo.get(key)
    if known is not None:
        return list(known)
    result = _closure(registry, path, requests, fixrefs, test_id)
    memo[key] = tuple(result)
    return result


def _closure(registry: Any, path: str, requests: list[Request], fixrefs: list[tuple[str, str]],
             test_id: str) -> list[tuple[str, str]]:
    result: list[tuple[str, str]] = []
    done: set[int] = set()

    def visit(definition: FixtureDef, param: str, stack: list[FixtureDef]) -> None:
        if id(definition) in done:
            return
        if definition in stack:
            chain = " -> ".join(d.name for d in [*stack[stack.index(definition):], definition])
            raise CollectionError(f"fixture dependency cycle in test {test_id}: {chain}")
        stack.append(definition)
        for request in definition.requests:
            dependency = registry.resolve(request, path, requester=definition)
            if dependency is None:
                entry = (request.name, request.param)
                if entry not in result:
                    result.append(entry)
                continue
            if _rank(dependency) < _rank(definition):
                raise CollectionError(lifetime_error(definition, dependency))
            visit(dependency, request.param, stack)
        stack.pop()
        done.add(id(definition))
        result.append((definition.name, param))

    try:
        for definition in registry.autouse_for(path):
            visit(definition, "", [])
        for request in requests:
            definition = registry.resolve(request, path)
            if definition is None:
                result.append((request.name, request.param))
            else:
                visit(definition, request.param, [])
        for name, param in fixrefs:
            definition = registry.resolve_name(name, path)
            if definition is None:
                result.append((name, param))
            else:
                visit(definition, param, [])
    finally:
        # `visit` calls itself through its own cell: left alone, each closure worked out would be a
        # cycle for the garbage collector to find.
        del visit
    return result


def _rank(definition: FixtureDef) -> int:
    from .._fixtures import LIFETIME_RANK

    return LIFETIME_RANK[definition.lifetime]


def registration_violations(definitions: list[FixtureDef], *, test_module: bool) -> list[Violation]:
    """Strict-mode findings about fixture definitions (missing or broad return types; fixtures defined in
    test modules)."""
    found: list[Violation] = []
    for definition in definitions:
        location = definition.location_id
        if test_module:
            found.append(Violation(location, "registrar_in_test_module", definition.name))
        if not definition.has_return_annotation:
            found.append(Violation(location, "missing_return_annotation", definition.name))
            continue
        broad = _broad_name(definition.return_type)
        if broad is not None:
            found.append(Violation(location, "broad_fixture_type", f"{definition.name} -> {broad}"))
    return found


def _broad_name(annotation: Any) -> str | None:
    from .._fixtures import Fixture

    if annotation is Fixture:
        return "Fixture"
    for name, broad in broad_types().items():
        if annotation is broad:
            return name
    if isinstance(annotation, str) and annotation.strip() in (*BROAD_NAMES, "Fixture", "typing.Any"):
        return annotation.strip().removeprefix("typing.")
    forward = getattr(annotation, "__forward_arg__", None)
    if isinstance(forward, str) and forward in (*BROAD_NAMES, "Fixture"):
        return forward
    return None
