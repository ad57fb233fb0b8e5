"""Plain records about fixtures, plugins and test dependencies for `vornale query` and the inspector.

Every record is a dict of str to str: booleans as "true"/"false", lists joined by "," without spaces.
"""

from __future__ import annotations

import os
from types import FunctionType, GenericAlias
from typing import Any, TypeAliasType

from ._registry import FixtureDef


def _bool(value: bool) -> str:
    return "true" if value else "false"


BUILTIN_SOURCE = "vornale (built-in)"


def fixture_source(definition: FixtureDef) -> str:
    if definition.origin == "builtin":
        return BUILTIN_SOURCE
    if definition.origin == "plugin":
        # Not a file of the project: the inspector links it to the plugin of that name.
        return f"<plugin:{definition.plugin or definition.namespace or ''}>"
    # A plain path: the detail card and the inspector open it as a file.
    return definition.file


def register_unseen_homes(registry: Any, errors: list[tuple[str, str]] | None = None) -> None:
    """A query does not collect, so the fixture homes that collection would register are found here:
    every `__fixtures__.py`, and every package `__init__.py` that declares fixtures, under the root
    directory (hidden and build directories skipped) that is not registered yet, anchored at its own
    directory, shallowest first. A home that fails to import is left out, and its error appended to
    `errors` (path, "TypeName: message"); it is not tried again in this session."""
    from . import importer
    from ._fixture_search import project_dirs

    root = getattr(registry, "root", None)
    if not root or not os.path.isdir(root):
        return
    failed = getattr(registry, "unread_homes", None)
    if failed is None:
        failed = set()
    for directory, files in project_dirs(root):
        for home in (os.path.join(directory, name) for name in ("__init__.py", "__fixtures__.py") if name in files):
            if home in failed or registry.has_home(home) or (home.endswith("__init__.py")
                                                             and not _declares_fixtures(home)):
                continue
            try:
                importer.register_module_source_fixtures_for_module(registry=registry, fixture_module_path=home,
                                                                    anchor_package_path=directory)
            except Exception as exc:
                failed.add(home)
                if errors is not None:
                    from .conftest_loader import error_text

                    errors.append((home, error_text(exc)))


def _declares_fixtures(path: str) -> bool:
    from . import _modload

    try:
        return _modload.declares_fixtures(_modload.read_regular(path))
    except OSError:
        return False


def register_test_modules(test_paths: list[str], session: Any) -> None:
    """Registers what a run would see besides the conftest files: the fixture homes, then the fixtures
    each test module defines for itself (the module is imported). A file that fails to import is left
    out, and noted in `session.load_errors`."""
    from . import importer

    errors = _error_list(session)
    register_unseen_homes(session.registry, errors)
    for path in test_paths:
        try:
            importer.ensure_module_registered(session, path)
        except Exception as exc:
            if errors is not None:
                from .conftest_loader import error_text

                errors.append((path, error_text(exc)))


def fixture_entries(registry: Any) -> list[dict[str, str]]:
    register_unseen_homes(registry)
    entries = []
    for definition in registry.all_definitions():
        entries.append({
            "name": definition.name,
            "source": fixture_source(definition),
            "description": definition.description,
            "shared": _bool(definition.shared),
            "autouse": _bool(definition.autouse),
            "async": _bool(definition.is_async),
            "uses": ",".join(r.name for r in definition.requests),
            "scope": definition.lifetime,
            "type": definition.type_name or "fixture",
        })
    return entries


def plugin_entries(plugin_registry: Any) -> list[dict[str, str]]:
    protocols = getattr(plugin_registry, "protocols", {}) or {}
    return [{"name": module.__name__, "protocol": ",".join(protocols.get(module.__name__, ()))}
            for module in getattr(plugin_registry, "modules", ())]


def test_fixture_deps(test_paths: list[str], session: Any) -> list[dict[str, str]]:
    """One record per test function (parameter ids cut, so every case counts for its function) with the
    fixtures it uses, and its file, marks and async flag as collected. A file that fails to import is left
    out (and noted in `session.load_errors`)."""
    records: dict[str, list[str]] = {}
    described: dict[str, dict[str, str]] = {}
    for path, found in _each_module(test_paths, session, _module_tests):
        for fn_name, deps, markers, is_async in found:
            node_id = f"{path}::{fn_name}"
            names = records.setdefault(node_id, [])
            if node_id not in described:
                described[node_id] = {"source": path, "mark": ",".join(markers), "async": _bool(is_async)}
            for name, _param in deps:
                if name not in names:
                    names.append(name)
    return [{"test_node_id": node_id, "fixture_names": ",".join(names), **described[node_id]}
            for node_id, names in records.items()]


def test_fixture_links(test_paths: list[str], session: Any) -> list[dict[str, str]]:
    """The fixtures each test function uses, as `test_fixture_deps` finds them, without its other fields:
    one record per run of consecutive tests of a file that use the same fixtures, {"source": the file,
    "tests": the function names, one a line, "fixture_names"}. Tests keep their order. A file that fails
    to import is left out (and noted in `session.load_errors`)."""
    return [{"source": path, "tests": names, "fixture_names": uses}
            for path, runs in _each_module(test_paths, session, _module_links) for names, uses in runs]


def _each_module(test_paths: list[str], session: Any, read: Any) -> Any:
    """(path, what `read` finds in it) for every test file that imports, after registering the fixture
    homes; the error of a file that fails is noted in `session.load_errors`."""
    from . import importer

    errors = _error_list(session)
    register_unseen_homes(session.registry, errors)
    for path in test_paths:
        try:
            found = read(importer, path, session)
        except Exception as exc:
            if errors is not None:
                from .conftest_loader import error_text

                errors.append((path, error_text(exc)))
            continue
        yield path, found


def _error_list(session: Any) -> list[tuple[str, str]] | None:
    errors = getattr(session, "load_errors", None)
    return errors if isinstance(errors, list) else None


def _module_tests(importer: Any, path: str,
                  session: Any) -> list[tuple[str, list[tuple[str, str]], list[str], bool]]:
    """(test name, the fixtures it needs, its marks, whether it is async) for every test of one module, as
    collecting it would find them, without making an item per case: a test without parameters needs
    what its `Fixture[...]` parameters ask for (worked out once per module and set of requests); a
    parametrized one is collected as a run collects it."""
    from .. import _marks
    from .._helpers import CollectionError
    from . import _funcinfo, _modload
    from .._helpers import Skipped
    from ._registry import requests_of

    try:
        module = _modload.load_module(path)
    except Skipped:
        # A module that skips at import: its tests are listed as a run reports them, skipped.
        return [(row[0], [], [], row[5]) for row in importer.collect_module_rows(path, session)[0]]
    importer.ensure_module_registered(session, path, module)
    module_marks = importer._module_marks(module, path, None)
    out: list[tuple[str, list[tuple[str, str]], list[str], bool]] = []
    for fn_name, cls, function in importer.iter_tests(module):
        raw = function.__func__ if isinstance(function, (staticmethod, classmethod)) else function
        if _marks.get_parametrizations(raw):
            items = importer._items_for(session, path, fn_name, cls, function, module_marks, None, module=module)
            if items:
                out.append((fn_name, [dep for item in items for dep in (*item.fixture_deps, *item.fixref_deps)],
                            items[0].markers, items[0].is_async))
            continue
        requests, plain = requests_of(raw, skip_first=cls is not None and not isinstance(function, staticmethod))
        if plain:
            raise CollectionError(f"test {path}::{fn_name} has parameter '{plain[0]}' that is neither a fixture "
                                  f"nor parametrized")
        marks = _marks.get_marks(raw)
        if cls is not None:
            marks = marks + importer.class_marks(cls)
        if module_marks:
            marks = marks + module_marks
        markers = list(dict.fromkeys(m.name for m in marks if m.name != "parametrize")) if marks else []
        out.append((fn_name, importer.fixture_closure(session, path, requests, [], f"{path}::{fn_name}"), markers,
                    bool(_funcinfo.is_coroutine_function(raw))))
    return out


def _module_links(importer: Any, path: str, session: Any) -> list[tuple[str, str]]:
    """The runs of consecutive tests of one module that need the same fixtures: (their names joined by
    "\n", the fixtures' names joined by ","), as `_module_tests` finds them (and failing as it fails).
    Tests declaring the same parameters with the same annotations share one answer, so a large module
    costs little more than its import."""
    import _vornale

    from .. import _marks
    from .._helpers import CollectionError
    from . import _modload
    from ._registry import requests_of

    module = _modload.load_module(path)
    importer.ensure_module_registered(session, path, module)
    # A module whose marks cannot be read fails here as collecting it would.
    module_marks = importer._module_marks(module, path, None)
    known: dict[Any, tuple[list[str], str]] = {}
    closures: dict[tuple[Any, ...], str] = {}

    def uses(fn_name: str, cls: type | None, function: Any, keyed: bool) -> str | None:
        """The fixtures' names joined by ","; None for a parametrized test without cases. `keyed`: the
        caller keeps the answer for the functions written alike."""
        raw = function.__func__ if isinstance(function, (staticmethod, classmethod)) else function
        # A function that carries no attribute carries no parametrization either.
        if (type(raw) is not FunctionType or raw.__dict__) and _marks.get_parametrizations(raw):
            items = importer._items_for(session, path, fn_name, cls, function, module_marks, None, module=module)
            if not items:
                return None
            deps = [dep for item in items for dep in (*item.fixture_deps, *item.fixref_deps)]
            return ",".join(dict.fromkeys(name for name, _param in deps))
        skip_first = cls is not None and not isinstance(function, staticmethod)
        key = None if keyed else _signature_key(raw, skip_first)
        answer = known.get(key) if key is not None else None
        if answer is None:
            requests, plain = requests_of(raw, skip_first=skip_first)
            names = ""
            if not plain:
                asked = tuple((r.name, r.param) for r in requests)
                found = closures.get(asked)
                if found is None:
                    closure = importer.fixture_closure(session, path, requests, [], f"{path}::{fn_name}")
                    found = closures[asked] = ",".join(dict.fromkeys(name for name, _param in closure))
                names = found
            answer = (plain, names)
            if key is not None:
                known[key] = answer
        plain, names = answer
        if plain:
            raise CollectionError(f"test {path}::{fn_name} has parameter '{plain[0]}' that is neither a fixture "
                                  f"nor parametrized")
        return names

    # A module of functions is walked in C, which asks once per signature of those that carry no
    # attribute changing what they ask for.
    found = _vornale.test_link_runs(vars(module), module.__name__,
                                    lambda fn_name, function, keyed: uses(fn_name, None, function, keyed),
                                    ("__wrapped__", "__func__", _marks._PARAMS_ATTR))
    if found is not None:
        return found
    runs: list[tuple[str, str]] = []
    run: list[str] = []
    current = None
    for fn_name, cls, function in importer.iter_tests(module):
        names = uses(fn_name, cls, function, False)
        if names is None:
            continue
        if names != current and run:
            runs.append(("\n".join(run), current))
            run = []
        current = names
        run.append(fn_name)
    if run:
        runs.append(("\n".join(run), current))
    return runs


def _signature_key(func: Any, skip_first: bool) -> Any:
    """A key equal for two functions of one module whose `requests_of` answers are equal: the same
    parameters, defaults and annotations; None when the function is not one whose answer can be told
    that way (a wrapper, a callable object, annotations that cannot be read or compared)."""
    if type(func) is not FunctionType:
        return None
    attrs = func.__dict__
    if attrs and ("__wrapped__" in attrs or "__func__" in attrs):
        return None
    annotations = _annotations_key(func)
    if annotations is None:
        return None
    code = func.__code__
    count = code.co_argcount + code.co_kwonlyargcount
    kwdefaults = func.__kwdefaults__
    return (skip_first, code.co_varnames[:count], code.co_argcount, code.co_posonlyargcount,
            len(func.__defaults__ or ()), tuple(kwdefaults) if kwdefaults else (), annotations)


def _annotations_key(func: FunctionType) -> tuple[Any, ...] | None:
    """The function's annotations as they are now, as a key. Read from the annotations themselves
    rather than from the code that makes them: a decorator may have edited them in place. Texts,
    plain classes and aliases of those compare by value (`Fixture[int]` is made anew for every
    function); anything else by identity, since its own equality could claim anything. None when
    they cannot be read (a name not yet defined)."""
    try:
        given = func.__annotations__
    except Exception:
        return None
    if type(given) is not dict:
        return None
    return tuple((name, _annotation_key(value)) for name, value in given.items())


def _annotation_key(value: Any) -> Any:
    if type(value) is str or type(value) is type:
        return value
    if type(value) is GenericAlias and type(value.__origin__) in (type, TypeAliasType) and all(
            type(arg) is str or type(arg) is type for arg in value.__args__):
        return (value.__origin__, value.__args__)
    return ("same object", id(value))


def load_errors(session: Any) -> list[dict[str, str]]:
    """The files the session could not import, with their errors, in load order, each file once:
    {"path", "error", "message"}, where "message" is the collection error a run reports for the file."""
    out = []
    seen = set()
    for path, error in getattr(session, "load_errors", None) or ():
        if path in seen:
            continue
        seen.add(path)
        out.append({"path": path, "error": error, "message": collection_message(path, error)})
    return out


_COLLECTION_ERROR = "CollectionError: "


def collection_message(path: str, error: str) -> str:
    """A run's collection error for a file that failed with `error` ("TypeName: message"): a
    `CollectionError` (pytest's API met, say) says where itself; any other error is shown under the
    file's path."""
    if error.startswith(_COLLECTION_ERROR):
        return "collection error: " + error[len(_COLLECTION_ERROR):]
    return f"collection error in {path}:\n{error}"
