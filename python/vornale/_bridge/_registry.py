"""The fixture registry: every fixture definition, where it is visible, and how requests resolve.

Visibility and precedence for a test at path P (most specific first):
  1. fixtures defined in P's own module;
  2. fixtures of conftest files and fixture homes whose anchor directory contains P, deepest first
     (at one anchor, the later registration wins);
  3. plugin fixtures (visible everywhere);
  4. built-in fixtures.
"""

from __future__ import annotations

import os
import sys
from types import CodeType, FunctionType, ModuleType

from .. import _fixtures
from .._fixtures import Fixture, FixtureSpec
from .._record import FrozenRecord, IdentityRecord, Record
from . import _funcinfo

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Iterable

ORIGIN_RANK = {"module": 0, "anchored": 1, "plugin": 2, "builtin": 3}
# Return types too broad to say what a fixture gives. `typing.Any` is looked up only when `typing` is loaded:
# an annotation cannot be that object otherwise.
BROAD_NAMES = ("object", "Any", "dict", "list", "tuple")
_BROAD_BUILTINS = {"object": object, "dict": dict, "list": list, "tuple": tuple}


def broad_types() -> dict[str, Any]:
    """The broad types by name, in the order of `BROAD_NAMES`."""
    typing = sys.modules.get("typing")
    if typing is None:
        return _BROAD_BUILTINS
    return {"object": object, "Any": typing.Any, "dict": dict, "list": list, "tuple": tuple}


class Request(FrozenRecord):
    """One `Fixture[...]` parameter of a test or fixture."""

    __slots__ = _fields = ("param", "name", "by_name", "type", "arranged")
    param: str  # the parameter's name in the requesting function
    name: str  # the fixture name asked for (the parameter name, or the text of `Fixture["name"]`)
    by_name: bool  # `Fixture["name"]`: only the name counts
    type: Any  # the T of `Fixture[T]` when it is a class, else None
    arranged: Any  # what collection reports as the arrangement hint: a class or a str

    def __init__(self, param: str, name: str, by_name: bool, type: Any, arranged: Any) -> None:
        object.__setattr__(self, "param", param)
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "by_name", by_name)
        object.__setattr__(self, "type", type)
        object.__setattr__(self, "arranged", arranged)


class FixtureDef(IdentityRecord):
    _fields = (
        "name", "func", "lifetime", "lifetime_written", "shared", "autouse", "is_async", "is_generator", "file",
        "line", "requests", "return_type", "has_return_annotation", "description", "origin", "scope", "home",
        "namespace", "plugin", "order", "wants_context", "kind",
    )
    __slots__ = tuple(name for name in _fields if name != "line") + ("_line", "line_code")
    name: str
    func: Callable[..., Any]
    lifetime: str
    lifetime_written: bool
    shared: bool
    autouse: bool
    is_async: bool
    is_generator: bool
    file: str
    line: int
    requests: tuple[Request, ...]
    return_type: Any
    has_return_annotation: bool
    description: str
    origin: str  # "module", "anchored", "plugin" or "builtin"
    scope: str | None  # module path for "module", anchor directory for "anchored"
    home: str | None  # the path text the fixture was registered under
    namespace: str | None
    plugin: str | None  # the plugin module that provides it, for origin "plugin"
    order: int
    wants_context: bool  # built-ins that read the running test (tmp_dir)
    kind: str  # "conftest", "fixtures", "init", "module", "plugin", "builtin"
    # The code whose `def` line `line` is, until that line is first read: finding it reads the source file,
    # and most runs never show a fixture's line.
    line_code: CodeType | None

    def __init__(self, name: str, func: Callable[..., Any], lifetime: str, lifetime_written: bool, shared: bool,
                 autouse: bool, is_async: bool, is_generator: bool, file: str, line: int | None,
                 requests: tuple[Request, ...], return_type: Any, has_return_annotation: bool, description: str,
                 origin: str, scope: str | None, home: str | None, namespace: str | None = None,
                 plugin: str | None = None, order: int = 0, wants_context: bool = False, kind: str = "",
                 line_code: CodeType | None = None) -> None:
        self.name = name
        self.func = func
        self.lifetime = lifetime
        self.lifetime_written = lifetime_written
        self.shared = shared
        self.autouse = autouse
        self.is_async = is_async
        self.is_generator = is_generator
        self.file = file
        self._line = line
        self.line_code = line_code if line is None else None
        self.requests = requests
        self.return_type = return_type
        self.has_return_annotation = has_return_annotation
        self.description = description
        self.origin = origin
        self.scope = scope
        self.home = home
        self.namespace = namespace
        self.plugin = plugin
        self.order = order
        self.wants_context = wants_context
        self.kind = kind

    @property
    def line(self) -> int:
        line = self._line
        if line is None:
            code = self.line_code
            line = self._line = _funcinfo.code_def_line(code) if code is not None else 0
            self.line_code = None
        return line

    @line.setter
    def line(self, value: int) -> None:
        self._line = value
        self.line_code = None

    @property
    def location_id(self) -> str:
        return f"{self.file}::{self.name}"

    @property
    def type_name(self) -> str:
        if not self.has_return_annotation:
            return ""
        return type_text(self.return_type)

    def __repr__(self) -> str:
        return f"<fixture {self.name} ({self.lifetime}) from {self.file}:{self.line}>"


def lifetime_error(definition: FixtureDef, dependency: FixtureDef) -> str:
    return (f"fixture '{definition.name}' (lifetime \"{definition.lifetime}\") cannot use fixture "
            f"'{dependency.name}' (lifetime \"{dependency.lifetime}\"): a fixture may only use fixtures that "
            f"live at least as long")


def type_text(annotation: Any) -> str:
    if isinstance(annotation, type):
        return annotation.__name__
    if isinstance(annotation, str):
        return annotation
    forward = getattr(annotation, "__forward_arg__", None)
    if isinstance(forward, str):
        return forward
    text = repr(annotation)
    return text.removeprefix("typing.")


# Requests already read, by (parameter, `Fixture[...]` argument): most tests of a suite ask for the same
# few fixtures, and a request is immutable. Only arguments that compare by identity or by text are keys.
_known_requests: dict[tuple[str, Any], Request] = {}


def parse_request(param: str, annotation: Any) -> Request | None:
    """A `Fixture[...]` annotation as a request; None for any other annotation."""
    if getattr(annotation, "__origin__", None) is Fixture:
        args = getattr(annotation, "__args__", ())
        if len(args) == 1 and (type(args[0]) is str or type(type(args[0])) is type):
            key = (param, args[0])
            known = _known_requests.get(key)
            if known is None:
                known = _known_requests[key] = _parse_request(param, annotation)
            return known
    return _parse_request(param, annotation)


def _parse_request(param: str, annotation: Any) -> Request | None:
    if getattr(annotation, "__origin__", None) is not Fixture:
        forward = getattr(annotation, "__forward_arg__", None)
        if isinstance(forward, str):
            return _request_from_text(param, forward)
        if isinstance(annotation, str):
            return _request_from_text(param, annotation)
        return None
    args = getattr(annotation, "__args__", ())
    inner = args[0] if args else None
    if isinstance(inner, str):
        return Request(param, inner, True, None, inner)
    if isinstance(inner, type):
        return Request(param, param, False, inner, inner)
    return Request(param, param, False, None, type_text(inner))


def _request_from_text(param: str, text: str) -> Request | None:
    # An annotation that could not be evaluated (a name defined only for type checkers) still counts
    # when it is spelled the way the static scan recognises.
    text = text.strip()
    for prefix in ("Fixture[", "vor.Fixture[", "vornale.Fixture["):
        if text.startswith(prefix) and text.endswith("]"):
            inner = text[len(prefix):-1].strip()
            if len(inner) >= 2 and inner[0] == inner[-1] and inner[0] in "'\"":
                name = inner[1:-1]
                return Request(param, name, True, None, name)
            return Request(param, param, False, None, inner)
    return None


def requests_of(func: Callable[..., Any], *, skip_first: bool = False,
                params: list[tuple[str, bool]] | None = None) -> tuple[list[Request], list[str]]:
    """The `Fixture[...]` parameters of a function, and the names of its other parameters without
    defaults (in order)."""
    if params is None:
        params = _funcinfo.parameters(func)
    if skip_first and params:
        params = params[1:]
    annotations = _funcinfo.annotations(func) if params else {}
    requests: list[Request] = []
    plain: list[str] = []
    for name, has_default in params:
        request = parse_request(name, annotations.get(name)) if name in annotations else None
        if request is not None:
            requests.append(request)
        elif not has_default:
            plain.append(name)
    return requests, plain


class Violation(Record):
    __slots__ = _fields = ("node_id", "kind", "detail")
    node_id: str
    kind: str
    detail: str

    def __init__(self, node_id: str, kind: str, detail: str) -> None:
        self.node_id = node_id
        self.kind = kind
        self.detail = detail


class FixtureRegistry:
    """All fixture definitions of one session."""

    def __init__(self, root: str = "") -> None:
        self.root = root  # the session's root directory
        self._by_name: dict[str, list[FixtureDef]] = {}
        self._by_home: dict[str, list[FixtureDef]] = {}
        self._modules: dict[str, str] = {}  # test module path -> canonical path (registered test modules)
        self.unread_homes: set[str] = set()  # fixture homes a query found and could not import
        # Lookups are indexed by where a definition can be seen: a test module's own fixtures under that
        # module, anchored ones under their directory (a lookup walks up from the test), plugin and
        # built-in ones by name. A suite whose modules or directories define fixtures of the same names
        # must not test them all against each test.
        self._own: dict[tuple[str, str], list[FixtureDef]] = {}  # (name, module path) -> module fixtures
        self._anchored: dict[tuple[str, str], list[FixtureDef]] = {}  # (name, anchor directory) -> fixtures
        self._anywhere: dict[str, list[FixtureDef]] = {}  # name -> plugin and built-in fixtures
        self._anchored_at: dict[str, list[FixtureDef]] = {}  # anchor directory -> fixtures of every name
        self._visible_cache: dict[str, dict[str, list[FixtureDef]]] = {}  # name -> path -> candidates
        self._autouse_cache: dict[str, list[FixtureDef]] = {}
        self._autouse_count: dict[str, int] = {}  # name -> how many of its definitions are autouse
        # What callers work out from the fixtures visible at one path, kept until any of them changes.
        self._path_memos: dict[str, dict[Any, Any]] = {}
        # directory -> the digest of the description of the fixtures not bound to a module, and the key of a
        # module there that has no fixtures of its own (most test modules)
        self._shared_keys: dict[str, tuple[Any, str]] = {}
        self._order = 0
        self._changes = 0  # definitions added or removed so far
        # The last `register_module` call's arguments and marked functions, its answer, and `_changes` after it.
        self._last_registration: tuple[tuple[Any, ...], list[FixtureDef], int] | None = None

    # ----- registration -------------------------------------------------------------------------
    def register_module(self, module: ModuleType, *, origin: str, scope: str | None, home: str,
                        kind: str, namespace: str | None = None, autouse_names: Iterable[str] = (),
                        plugin: str | None = None) -> list[FixtureDef]:
        """Registers every fixture found in a module's namespace, keyed under `home` (the path text it
        was registered with)."""
        autouse_set = set(autouse_names)
        marked: list[tuple[str, Any, FixtureSpec]] = []
        for attr, value in list(vars(module).items()):
            if type(value) is FunctionType and not value.__dict__:
                continue  # most of a test module: a function `@fixture` never marked
            options = _fixtures.fixture_spec(value)
            if options is not None:
                marked.append((attr, value, options))
        # Collecting a module registers it again right after its fixtures were registered for its cached
        # items' digest: with nothing changed in between, what is registered already stands.
        registration = (home, module, origin, scope, kind, namespace, plugin, autouse_set, marked)
        last = self._last_registration
        if last is not None and last[2] == self._changes and _same_registration(last[0], registration):
            return last[1]
        found: list[FixtureDef] = []
        for attr, value, options in marked:
            name = options.name or attr
            definition = self.make_def(value, options, name=name, origin=origin, scope=scope, home=home,
                                       namespace=namespace, kind=kind)
            definition.plugin = plugin
            if name in autouse_set:
                definition.autouse = True
            found.append(definition)
        # By file, then by `def` line. Where each file's definitions already come in the order their code
        # starts, that is the order by `def` line too (the first `def` at or below where a function starts
        # never moves up when the start moves down), so the lines are not read for it.
        found.sort(key=_by_file if _in_code_order(found) else _by_file_and_line)
        self._replace_home(home, found)
        self._last_registration = (registration, found, self._changes)
        return found

    def make_def(self, func: Callable[..., Any], options: FixtureSpec, *, name: str, origin: str, scope: str | None,
                 home: str | None, namespace: str | None = None, kind: str = "",
                 wants_context: bool = False) -> FixtureDef:
        target = _funcinfo.unwrap(func)
        code = getattr(target, "__code__", None)
        requests, _plain = requests_of(target)
        annotations = _funcinfo.annotations(target)
        has_return = "return" in annotations
        return_type = annotations.get("return")
        return FixtureDef(
            name=name, func=func, lifetime=options.lifetime, lifetime_written=options.lifetime_written,
            shared=options.shared, autouse=options.autouse,
            is_async=_funcinfo.is_async(target),
            is_generator=(_funcinfo.is_generator_function(target)
                          or _funcinfo.is_async_generator_function(target)),
            file=code.co_filename if code is not None else "", line=None if code is not None else 0,
            line_code=code, requests=tuple(requests),
            return_type=return_type, has_return_annotation=has_return,
            description=_funcinfo.first_doc_line(target), origin=origin, scope=scope, home=home,
            namespace=namespace, wants_context=wants_context, kind=kind)

    def add(self, definition: FixtureDef) -> None:
        self._changes += 1
        self._order += 1
        definition.order = self._order
        name = definition.name
        for table, key in self._slots(definition):
            table.setdefault(key, []).append(definition)
        if definition.autouse:
            self._autouse_count[name] = self._autouse_count.get(name, 0) + 1
        self._invalidate(definition)

    def _slots(self, definition: FixtureDef) -> list[tuple[dict[Any, list[FixtureDef]], Any]]:
        """(table, key) of every index list the definition belongs in."""
        name = definition.name
        if definition.origin == "module":
            return [(self._by_name, name), (self._own, (name, definition.scope or ""))]
        slots: list[tuple[dict[Any, list[FixtureDef]], Any]] = [(self._by_name, name)]
        if definition.origin == "anchored":
            if definition.scope:  # an anchor without a directory is seen from nowhere
                anchor = definition.scope.rstrip(os.sep)
                slots += [(self._anchored, (name, anchor)), (self._anchored_at, anchor)]
        else:
            slots.append((self._anywhere, name))
        return slots

    def _remove(self, definition: FixtureDef) -> None:
        self._changes += 1
        name = definition.name
        for table, key in self._slots(definition):
            entries = table.get(key)
            if entries is None:
                continue
            kept = [d for d in entries if d is not definition]
            if kept:
                table[key] = kept
            else:
                del table[key]
        if definition.autouse:
            left = self._autouse_count.get(name, 0) - 1
            if left > 0:
                self._autouse_count[name] = left
            else:
                self._autouse_count.pop(name, None)
        self._invalidate(definition)

    def _replace_home(self, home: str, definitions: list[FixtureDef]) -> None:
        for definition in self._by_home.pop(home, ()):
            self._remove(definition)
        self._by_home[home] = definitions
        for definition in definitions:
            self.add(definition)

    def _invalidate(self, definition: FixtureDef) -> None:
        # A test module's own fixture changes what that module alone sees; anything else may change
        # what every path sees. Registering one test module must not make the other lookups start over.
        name = definition.name
        if definition.origin == "module":
            path = definition.scope or ""
            per_path = self._visible_cache.get(name)
            if per_path is not None:
                per_path.pop(path, None)
            self._path_memos.pop(path, None)
            if definition.autouse or name in self._autouse_count:
                self._autouse_cache.pop(path, None)
        else:
            self._visible_cache.pop(name, None)
            self._path_memos.clear()
            self._shared_keys.clear()
            if definition.autouse or name in self._autouse_count:
                self._autouse_cache.clear()

    def path_memo(self, path: str) -> dict[Any, Any]:
        """A dict for what is worked out from the fixtures a test at `path` sees; it is dropped (and a
        new one answered) as soon as a definition visible there is added or removed."""
        memo = self._path_memos.get(path)
        if memo is None:
            memo = self._path_memos[path] = {}
        return memo

    # ----- queries the core makes ---------------------------------------------------------------
    def module_source_declarations(self, path: str) -> list[tuple[str, str, int]]:
        """(name, lifetime, def line) of every fixture registered from the home file `path`."""
        return [(d.name, d.lifetime, int(d.line)) for d in self._by_home.get(path, ())]

    def all_definitions(self) -> list[FixtureDef]:
        return sorted((d for defs in self._by_name.values() for d in defs), key=lambda d: d.order)

    def names(self) -> list[str]:
        return sorted(self._by_name)

    def definitions_of(self, name: str) -> list[FixtureDef]:
        return sorted(self._by_name.get(name, ()), key=lambda d: d.order)

    def user_definitions(self) -> list[FixtureDef]:
        return [d for d in self.all_definitions() if d.origin != "builtin"]

    def has_home(self, home: str) -> bool:
        return home in self._by_home

    def home_definitions(self, home: str) -> list[FixtureDef]:
        """What the last registration of `home` registered."""
        return self._by_home.get(home, [])

    def fixture_key(self, path: str) -> str:
        """A digest of everything the fixture dependencies of a test at `path` are worked out from: each
        definition visible there (the module's own as far as they are registered) with where it comes
        from, its lifetime, whether it is autouse and what it requests, most specific first. A module's
        collected items stay right only while this answer stays the same."""
        # What the directories above the module hold, and plugins and built-ins, is the same for every
        # module of one directory; only the module's own fixtures are described for each.
        directory = os.path.dirname(path)
        shared = self._shared_keys.get(directory)
        if shared is None:
            from ._modload import blake2b

            seen = [d for anchor in _anchors_of(path)[1:] for d in self._anchored_at.get(anchor, ())]
            for definitions in self._anywhere.values():
                seen.extend(definitions)
            seen.sort(key=_by_name_then_precedence)
            digest = blake2b(repr([_described(d, directory) for d in seen]).encode("utf-8", "surrogateescape"),
                             digest_size=16)
            alone = digest.copy()
            alone.update(repr([]).encode())
            shared = self._shared_keys[directory] = (digest, alone.hexdigest())
        own = [d for d in self._by_home.get(path, ()) if d.origin == "module"]
        own += self._anchored_at.get(path, ())  # anchored at the very file: seen from it alone
        if not own:
            return shared[1]
        own.sort(key=_by_name_then_precedence)
        digest = shared[0].copy()
        digest.update(repr([_described(d, directory) for d in own]).encode("utf-8", "surrogateescape"))
        return digest.hexdigest()

    # ----- resolution ---------------------------------------------------------------------------
    def visible(self, name: str, path: str) -> list[FixtureDef]:
        """Definitions of `name` that a test at `path` can see, most specific first."""
        per_path = self._visible_cache.get(name)
        if per_path is None:
            per_path = self._visible_cache[name] = {}
        cached = per_path.get(path)
        if cached is not None:
            return cached
        candidates = list(self._own.get((name, path), ()))
        anchored = self._anchored
        if anchored:
            for directory in _anchors_of(path):
                found = anchored.get((name, directory))
                if found:
                    candidates.extend(found)
        candidates.extend(self._anywhere.get(name, ()))
        if len(candidates) > 1:
            candidates.sort(key=_precedence)
        per_path[path] = candidates
        return candidates

    def resolve(self, request: Request, path: str, requester: FixtureDef | None = None) -> FixtureDef | None:
        """The definition a request resolves to for a test at `path`, by name; a fixture asking for its
        own name gets the next less specific definition (an override building on the one it hides)."""
        candidates = self.visible(request.name, path)
        if requester is not None and requester.name == request.name:
            for index, candidate in enumerate(candidates):
                if candidate is requester:
                    candidates = candidates[index + 1:]
                    break
        # Only names resolve: a misspelt parameter must be reported ("did you mean ..."), never quietly
        # matched to some fixture of the same type.
        return candidates[0] if candidates else None

    def resolve_name(self, name: str, path: str) -> FixtureDef | None:
        candidates = self.visible(name, path)
        return candidates[0] if candidates else None

    def autouse_for(self, path: str) -> list[FixtureDef]:
        """Autouse fixtures in effect for a test at `path`, outermost first (plugin, then anchors from the
        shallowest down, then the module's own)."""
        cached = self._autouse_cache.get(path)
        if cached is not None:
            return cached
        chosen = []
        for name in self._autouse_count:
            best = self.resolve_name(name, path)
            if best is not None and best.autouse:
                chosen.append(best)
        chosen.sort(key=_outer_first)
        self._autouse_cache[path] = chosen
        return chosen


def _same_registration(a: tuple[Any, ...], b: tuple[Any, ...]) -> bool:
    """Whether two `register_module` calls register the very same objects the same way; marked objects
    and their options are compared by identity, never by an `__eq__` of their own."""
    *a_args, a_marked = a
    *b_args, b_marked = b
    if a_args[1] is not b_args[1] or a_args[:1] + a_args[2:] != b_args[:1] + b_args[2:] \
            or len(a_marked) != len(b_marked):
        return False
    return all(x[0] == y[0] and x[1] is y[1] and x[2] is y[2] for x, y in zip(a_marked, b_marked))


def _by_file(definition: FixtureDef) -> str:
    return definition.file


def _by_file_and_line(definition: FixtureDef) -> tuple[str, int]:
    return (definition.file, definition.line)


def _in_code_order(definitions: list[FixtureDef]) -> bool:
    """Whether the definitions of each file come in the order their code starts, all lines still unread."""
    starts: dict[str, int] = {}
    for definition in definitions:
        code = definition.line_code
        if code is None or definition.file != code.co_filename:
            return False
        start = code.co_firstlineno
        if start < starts.get(definition.file, 0):
            return False
        starts[definition.file] = start
    return True


def _described(definition: FixtureDef, directory: str) -> tuple[Any, ...]:
    # Where a fixture is seen from, relative to the module's directory: the digest stays the same when
    # the project and its cache move together (a CI cache restored at another checkout path).
    scope = definition.scope
    if scope is not None and os.path.isabs(scope) and os.path.isabs(directory):
        scope = os.path.relpath(scope, directory)
    return (definition.name, definition.origin, scope, definition.lifetime, definition.autouse,
            [(r.name, r.param) for r in definition.requests])


def _anchors_of(path: str) -> list[str]:
    """The anchor keys (directories without a trailing separator) under which a fixture is seen from
    `path`, as `is_within` decides: `path` itself and each of its prefixes that ends before a separator
    ("" standing for the root)."""
    found = [path]
    index = path.rfind(os.sep)
    while index >= 0:
        found.append(path[:index])
        index = path.rfind(os.sep, 0, index)
    return found


def is_within(path: str, directory: str) -> bool:
    """True when `path` is `directory` or lies below it (component-wise)."""
    if not directory:
        return False
    directory = directory.rstrip(os.sep) or os.sep
    if path == directory:
        return True
    return path.startswith(directory if directory.endswith(os.sep) else directory + os.sep)


def _by_name_then_precedence(definition: FixtureDef) -> tuple[str, tuple[int, int, int]]:
    return (definition.name, _precedence(definition))


def _precedence(definition: FixtureDef) -> tuple[int, int, int]:
    depth = (definition.scope or "").count(os.sep) if definition.origin == "anchored" else 0
    return (ORIGIN_RANK[definition.origin], -depth, -definition.order)


def _outer_first(definition: FixtureDef) -> tuple[int, int, int]:
    depth = (definition.scope or "").count(os.sep) if definition.origin == "anchored" else 0
    return (-ORIGIN_RANK[definition.origin], depth, definition.order)
