"""The fixture session: lifetimes, caches, set-up and teardown, and the queries the core makes.

Running one test (the executor's side of the contract)::

    target = importer.resolve_test(session, module_path, fn_name, param_id)   # TestTarget
    ctx = session.new_test(target, node_id)         # never raises
    try:
        kwargs = ctx.setup()                         # fixtures + parametrize values, by parameter name
        result = target.func(**kwargs)               # async: session.run_async(target.func(**kwargs), t)
    finally:
        errors = session.finish_test(ctx, failed=..., keep_tmp="cleanup" | "failed" | "always")

When `session.needs_context(target)` is False the three calls would do nothing and may be left out
(`kwargs` is then empty).

`ctx.setup()` raises `FixtureSetupError` (its `__cause__` is the fixture's own exception, `.fixture` the
fixture's name) when a fixture fails, or lets `vornale.Skipped` through when a fixture skips. What was
built before the failure is still torn down by `finish_test`. `finish_test` tears down the test-lifetime
fixtures (last built, first torn down), removes the test's TempDirs unless kept, records each teardown
failure in `session.diagnostics` and also returns them as `FixtureTeardownError`s so the executor can
turn the outcome into an error. Async fixtures run on `session.async_backend` (asyncio when the core
has not set one); `session.run_async(coro, timeout)` runs an async test body on the same loop and raises
`AsyncTimeout` when the time-out (seconds; None or 0 means none) expires.

Wider lifetimes are cached on the session and ended by the core's boundary calls:
module -> `end_module(path)`, package -> `end_package(dir)`, task (and `shared=True`) -> `end_task()`,
process -> `end_process()`. The session stays usable after `end_process` (retries build again).
"""

from __future__ import annotations

import atexit
import time
from types import AsyncGeneratorType, CoroutineType, GeneratorType

from .. import _helpers
from .._fixtures import LIFETIME_RANK, FixtureSpec
from .._marks import FixtureRef
from .._record import IdentityRecord, Record
from . import _async_backend
from ._registry import FixtureDef, FixtureRegistry, is_within, lifetime_error
from ._timeout import Deadline, TestTimeout, seconds_text

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class FixtureSetupError(Exception):
    """A fixture raised while it was being built; `__cause__` holds its exception."""

    def __init__(self, fixture: str, message: str) -> None:
        super().__init__(message)
        self.fixture = fixture


class FixtureTeardownError(Exception):
    """A fixture raised during its teardown; `__cause__` holds its exception."""

    def __init__(self, fixture: str, message: str) -> None:
        super().__init__(message)
        self.fixture = fixture


class FixtureLookupError(FixtureSetupError):
    """A requested fixture does not exist where the test lives, or the requests form a cycle."""


class Diagnostic(Record):
    """One session diagnostic, drained by the core after each test and boundary."""

    __slots__ = _fields = ("severity", "context", "message", "file", "lineno")
    severity: str
    context: str
    message: str
    file: str
    lineno: int

    def __init__(self, severity: str, context: str, message: str, file: str = "", lineno: int = 0) -> None:
        self.severity = severity
        self.context = context
        self.message = message
        self.file = file
        self.lineno = lineno


class FixtureTiming(Record):
    __slots__ = _fields = ("name", "total_setup_ms", "setup_count", "total_teardown_ms", "teardown_count")
    name: str
    total_setup_ms: float
    setup_count: int
    total_teardown_ms: float
    teardown_count: int

    def __init__(self, name: str, total_setup_ms: float = 0.0, setup_count: int = 0, total_teardown_ms: float = 0.0,
                 teardown_count: int = 0) -> None:
        self.name = name
        self.total_setup_ms = total_setup_ms
        self.setup_count = setup_count
        self.total_teardown_ms = total_teardown_ms
        self.teardown_count = teardown_count


class CacheBreakdown(Record):
    __slots__ = _fields = ("name", "hits", "misses")
    name: str
    hits: int
    misses: int

    def __init__(self, name: str, hits: int = 0, misses: int = 0) -> None:
        self.name = name
        self.hits = hits
        self.misses = misses


class CacheStats(Record):
    __slots__ = _fields = ("total_hits", "total_misses", "breakdown")
    total_hits: int
    total_misses: int
    breakdown: list[CacheBreakdown]

    def __init__(self, total_hits: int, total_misses: int, breakdown: list[CacheBreakdown]) -> None:
        self.total_hits = total_hits
        self.total_misses = total_misses
        self.breakdown = breakdown


class _Instance(IdentityRecord):
    __slots__ = _fields = ("definition", "key", "value", "finalizer", "time_limit")
    definition: FixtureDef
    key: tuple[Any, ...]
    value: Any
    finalizer: Any  # the suspended generator / async generator, or None
    # The time-out of the test that built it, which also bounds its teardown (seconds, None: none).
    time_limit: float | None

    def __init__(self, definition: FixtureDef, key: tuple[Any, ...], value: Any, finalizer: Any,
                 time_limit: float | None = None) -> None:
        self.definition = definition
        self.key = key
        self.value = value
        self.finalizer = finalizer
        self.time_limit = time_limit


class PluginRegistry:
    """What `plugin_loader.load_plugins` answers; an empty one exists from session creation on."""

    def __init__(self) -> None:
        self.reporters: list[Any] = []
        self.modules: list[Any] = []
        self.async_backends: dict[str, Any] = {}
        self.protocols: dict[str, list[str]] = {}
        self.settings: dict[str, Any] = {}


class TestContext:
    """The fixtures of one running test. Made by `Session.new_test`."""

    __slots__ = ("session", "target", "node_id", "module_path", "values", "instances", "temp_dirs", "finished",
                 "deadline")

    def __init__(self, session: Session, target: Any, node_id: str) -> None:
        self.session = session
        self.target = target
        self.node_id = node_id
        self.module_path: str = target.module_path
        self.values: dict[FixtureDef, Any] = {}
        self.instances: list[_Instance] = []  # test-lifetime fixtures with a teardown, in set-up order
        self.temp_dirs: list[_helpers.TempDir] = []
        self.finished = False
        # The test's time limit, set by the executor: it bounds the teardown of the test's own
        # fixtures, and of the wider ones it builds when their lifetime ends.
        self.deadline: Deadline | None = None

    def setup(self) -> dict[str, Any]:
        """Builds every fixture the test needs, autouse ones first, and answers the call's keyword
        arguments (fixture values and parametrize values by parameter name)."""
        session = self.session
        path = self.module_path
        registry = session.registry
        obtain = session._obtain
        for definition in registry.autouse_for(path):
            obtain(definition, self, [])
        kwargs: dict[str, Any] = {}
        for request in self.target.requests:
            definition = registry.resolve(request, path)
            if definition is None:
                raise FixtureLookupError(request.name, f"fixture '{request.name}' not found for {self.node_id}")
            kwargs[request.param] = obtain(definition, self, [])
        for name, value in self.target.params.items():
            if isinstance(value, FixtureRef):
                definition = registry.resolve_name(value.name, path)
                if definition is None:
                    raise FixtureLookupError(value.name, f"fixture '{value.name}' (fixref of parameter '{name}') "
                                                         f"not found for {self.node_id}")
                value = session._obtain(definition, self, [])
            kwargs[name] = value
        return kwargs


class Session:
    """The object the core holds as the fixture session (see the module docstring)."""

    def __init__(self, rootdir: str) -> None:
        self.rootdir = rootdir
        self.registry = FixtureRegistry(rootdir)
        self._registry = self.registry  # one object under both names
        self._plugin_registry: Any = PluginRegistry()
        self.async_backend: Any = None
        self.diagnostics: list[Diagnostic] = []
        self._source_fixture_places: dict[str, list[str]] | None = None  # by name, read on first need
        self.conftest_modules: list[Any] = []
        self._anchor_dirs: list[str] = []
        self._instances: dict[tuple[Any, ...], _Instance] = {}
        self._order: list[_Instance] = []
        self._timings: dict[str, FixtureTiming] = {}
        self._cache: dict[str, CacheBreakdown] = {}
        self._own_backend: Any = None
        self._atexit_registered = False
        _register_builtins(self.registry)

    # ----- executor API ---------------------------------------------------------------------------
    def new_test(self, target: Any, node_id: str) -> TestContext:
        return TestContext(self, target, node_id)

    def needs_context(self, target: Any) -> bool:
        """False when the test asks for nothing (no fixture request, no parametrize values) and no autouse
        fixture applies where it lives: `new_test`, `setup` and `finish_test` would then build, hand over
        and tear down nothing, and the executor leaves them out. Work those three take up for every
        test must make this True."""
        return bool(target.requests or target.params or self.registry.autouse_for(target.module_path))

    def finish_test(self, ctx: TestContext, *, failed: bool = False, keep_tmp: str = "cleanup") -> list[FixtureTeardownError]:
        """Tears down the test's own fixtures and temporary directories; see the module docstring."""
        if ctx.finished:
            return []
        ctx.finished = True
        if not ctx.instances and not ctx.temp_dirs:  # most tests: nothing of their own to tear down
            ctx.values.clear()
            return []
        deadline = ctx.deadline
        # Within the test's own time; a teardown that starts after the test ran out of time still
        # gets a short bounded allowance, so its fixtures are still torn down.
        errors: list[FixtureTeardownError] = []
        try:
            errors = self._teardown_all(list(ctx.instances), f"teardown of {ctx.node_id}",
                                        lambda _: deadline.renewed() if deadline is not None else _NO_DEADLINE)
        finally:  # a Ctrl-C in a teardown still leaves no temporary directory behind
            ctx.instances.clear()
            ctx.values.clear()
            keep = keep_tmp == "always" or (keep_tmp == "failed" and (failed or bool(errors)))
            for temp in ctx.temp_dirs:
                if not keep:
                    temp.remove()
        return errors

    def backend(self) -> Any:
        """The async backend: the one the core resolved, else a private asyncio one."""
        if self.async_backend is not None:
            return self.async_backend
        if self._own_backend is None:
            self._own_backend = _async_backend.AsyncioBackend()
        return self._own_backend

    def run_async(self, coro: Any, timeout: float | None = None) -> Any:
        return self.backend().run(coro, timeout)

    # ----- building fixtures ----------------------------------------------------------------------
    def _obtain(self, definition: FixtureDef, ctx: TestContext, stack: list[FixtureDef]) -> Any:
        lifetime = definition.lifetime
        if lifetime == "test":
            values = ctx.values
            if definition in values:
                return values[definition]
            key: tuple[Any, ...] = ()
        else:
            # The common case of a wider fixture: already built, answered from the session's cache.
            key = (id(definition), "module", ctx.module_path) if lifetime == "module" else (id(definition), lifetime)
            instance = self._instances.get(key)
            if instance is not None:
                entry = self._cache.get(definition.name)
                if entry is not None:
                    entry.hits += 1
                else:
                    self._count(definition.name, hit=True)
                return instance.value
        if definition in stack:
            chain = " -> ".join(d.name for d in [*stack[stack.index(definition):], definition])
            raise FixtureLookupError(definition.name, f"fixture dependency cycle: {chain}")
        stack.append(definition)
        try:
            kwargs = {}
            dependencies = self._dependencies(definition, ctx.module_path)
            if dependencies is None:  # something is missing or lives too short: said in request order
                for request in definition.requests:
                    dependency = self.registry.resolve(request, ctx.module_path, requester=definition)
                    if dependency is None:
                        raise FixtureLookupError(request.name, f"fixture '{request.name}' requested by fixture "
                                                               f"'{definition.name}' not found for {ctx.node_id}")
                    if LIFETIME_RANK[dependency.lifetime] < LIFETIME_RANK[lifetime]:
                        raise FixtureLookupError(definition.name, lifetime_error(definition, dependency))
                    kwargs[request.param] = self._obtain(dependency, ctx, stack)
            else:
                for param, dependency in dependencies:
                    kwargs[param] = self._obtain(dependency, ctx, stack)
            if definition.wants_context:
                kwargs["_vornale_ctx"] = ctx
            value, finalizer = self._build(definition, kwargs)
        finally:
            stack.pop()
        if lifetime == "test":
            ctx.values[definition] = value
            if finalizer is not None:  # nothing else is ever done with a test's instance
                ctx.instances.append(_Instance(definition, (), value, finalizer))
        else:
            self._count(definition.name, hit=False)
            limit = ctx.deadline.seconds if ctx.deadline is not None else None
            instance = _Instance(definition, key, value, finalizer, limit)
            self._instances[key] = instance
            self._order.append(instance)
            self._ensure_atexit()
        return value

    def _dependencies(self, definition: FixtureDef, path: str) -> tuple[tuple[str, FixtureDef], ...] | None:
        """(parameter, definition) of each fixture `definition` asks for, as a test at `path` resolves
        them; None when one is missing or lives shorter than `definition` (the caller reports it)."""
        if not definition.requests:
            return ()
        memo = self.registry.path_memo(path)
        key = ("dependencies", definition)
        found = memo.get(key)
        if found is not None:
            return found
        rank = LIFETIME_RANK[definition.lifetime]
        resolved = []
        for request in definition.requests:
            dependency = self.registry.resolve(request, path, requester=definition)
            if dependency is None or LIFETIME_RANK[dependency.lifetime] < rank:
                return None
            resolved.append((request.param, dependency))
        found = memo[key] = tuple(resolved)
        return found

    def _build(self, definition: FixtureDef, kwargs: dict[str, Any]) -> tuple[Any, Any]:
        started = time.perf_counter()
        try:
            result = definition.func(**kwargs)
            finalizer = None
            kind = type(result)  # the three types cannot be subclassed: `is` answers as isinstance would
            if kind is GeneratorType:
                finalizer = result
                value = next(result)
            elif kind is AsyncGeneratorType:
                finalizer = result
                value = self.run_async(result.__anext__())
            elif kind is CoroutineType:
                value = self.run_async(result)
            else:
                value = result
        except _helpers.Skipped:
            raise
        except StopIteration:
            raise FixtureSetupError(definition.name, f"fixture '{definition.name}' did not yield a value") from None
        except StopAsyncIteration:
            raise FixtureSetupError(definition.name, f"fixture '{definition.name}' did not yield a value") from None
        except FixtureSetupError:
            raise
        except Exception as error:
            raise FixtureSetupError(definition.name, f"fixture '{definition.name}' failed during set-up: "
                                                     f"{type(error).__qualname__}: {error}") from error
        finally:
            timing = self._timings.get(definition.name) or self._timing(definition.name)
            timing.total_setup_ms += (time.perf_counter() - started) * 1000.0
            timing.setup_count += 1
        return value, finalizer

    def _finalize(self, instance: _Instance) -> None:
        finalizer = instance.finalizer
        if finalizer is None:
            return
        name = instance.definition.name
        started = time.perf_counter()
        try:
            if isinstance(finalizer, GeneratorType):
                try:
                    next(finalizer)
                except StopIteration:
                    return
                finalizer.close()
                raise RuntimeError(f"fixture '{name}' yielded more than once")
            try:
                self.run_async(finalizer.__anext__())
            except StopAsyncIteration:
                return
            self.run_async(finalizer.aclose())
            raise RuntimeError(f"fixture '{name}' yielded more than once")
        finally:
            timing = self._timing(name)
            timing.total_teardown_ms += (time.perf_counter() - started) * 1000.0
            timing.teardown_count += 1

    def _teardown_all(self, instances: list[_Instance], context: str,
                      deadline_of: Any = None) -> list[FixtureTeardownError]:
        """Tears the instances down, last built first; `deadline_of(instance)` bounds each one's
        teardown (by default the time-out of the test that built it)."""
        errors: list[FixtureTeardownError] = []
        interrupted: KeyboardInterrupt | None = None
        for instance in reversed(instances):
            if instance.finalizer is None:
                continue  # nothing to tear down
            deadline = deadline_of(instance) if deadline_of is not None else Deadline(instance.time_limit)
            try:
                if deadline.seconds is None:
                    self._finalize(instance)
                else:
                    with deadline.guard():
                        self._finalize(instance)
                    # A teardown that took the alarm over (or swallowed its exception) is measured.
                    if deadline.expired():
                        raise TestTimeout()
            except BaseException as error:  # a teardown failure, `sys.exit()` included, must not stop the others
                if isinstance(error, KeyboardInterrupt):
                    # Ctrl-C cuts this teardown short; the others still run, then it goes on up.
                    interrupted = interrupted or error
                    continue
                definition = instance.definition
                if isinstance(error, TestTimeout):
                    message = (f"fixture '{definition.name}' did not finish its teardown within the "
                               f"{seconds_text(deadline.seconds or 0)} timeout")
                else:
                    message = (f"fixture '{definition.name}' failed during teardown: "
                               f"{type(error).__qualname__}: {error}")
                failure = FixtureTeardownError(definition.name, message)
                failure.__cause__ = error
                errors.append(failure)
                self.diagnostics.append(Diagnostic("warning", context, message, definition.file,
                                                   max(0, int(definition.line))))
        failure = None  # the error's traceback holds this frame: no cycle back to the error through it
        if interrupted is not None:
            raise interrupted
        return errors

    def _end(self, select: Any, context: str) -> None:
        chosen = [i for i in self._order if select(i)]
        if not chosen:
            return
        chosen_ids = {id(i) for i in chosen}
        self._order = [i for i in self._order if id(i) not in chosen_ids]
        for instance in chosen:
            self._instances.pop(instance.key, None)
        errors = self._teardown_all(chosen, context)
        if errors:
            raise FixtureTeardownError(errors[0].fixture, "; ".join(str(e) for e in errors)) from errors[0].__cause__

    # ----- boundaries the core calls --------------------------------------------------------------
    def import_module(self, module_path: str) -> None:
        """Imports a test module before its first test, so that the import is no test's time. A
        module that fails or skips as it is imported is left to its tests, which report it."""
        from . import importer

        try:
            importer.ensure_module_registered(self, module_path)
        except Exception:
            pass

    def end_module(self, module_path: str) -> None:
        self._end(lambda i: i.definition.lifetime == "module" and i.key[2] == module_path, f"end_module({module_path})")

    def end_package(self, package_dir: str) -> None:
        self._end(lambda i: i.definition.lifetime == "package" and is_within(i.definition.scope or "", package_dir),
                  f"end_package({package_dir})")

    def end_task(self) -> None:
        self._end(lambda i: i.definition.lifetime in ("module", "package", "task"), "end_task")

    def end_process(self) -> None:
        try:
            self._end(lambda i: True, "end_process")
        finally:
            for backend in (self.async_backend, self._own_backend):
                close = getattr(backend, "close", None)
                if close is not None:
                    close()

    def _ensure_atexit(self) -> None:
        # Retries build fixtures after the core's last end_process; make sure they still end.
        if self._atexit_registered:
            return
        self._atexit_registered = True
        import weakref  # only a session that keeps a shared fixture gets here

        reference = weakref.ref(self)

        def _finish() -> None:
            session = reference()
            if session is not None and session._order:
                try:
                    session.end_process()
                except Exception:
                    pass

        atexit.register(_finish)

    # ----- name queries -----------------------------------------------------------------------------
    def shared_fixture_names(self) -> list[str]:
        return sorted({d.name for d in self.registry.all_definitions() if d.shared})

    def shared_fixture_groups(self) -> list[list[str]]:
        return [[name] for name in self.shared_fixture_names()]

    def process_lifetime_fixture_names(self) -> list[str]:
        return sorted({d.name for d in self.registry.all_definitions() if d.lifetime == "process"})

    def registered_fixture_names(self) -> list[str]:
        return self.registry.names()

    def fixture_places(self, name: str) -> list[str]:
        """"file:line" of every definition of `name`, for the message about a fixture that exists but is
        not visible where it was requested: the registered ones, else those the source under the root
        directory holds (a home no collected test is below is never registered)."""
        places = [f"{d.file}:{d.line}" for d in self.registry.definitions_of(name) if d.origin != "builtin"]
        if places:
            return places
        if self._source_fixture_places is None:
            from ._fixture_search import fixture_places

            self._source_fixture_places = fixture_places(self.registry.root)
        return list(self._source_fixture_places.get(name, ()))

    def fixture_hint(self, name: str) -> str:
        """What to use instead of the pytest fixture called `name` ("" for any other name), for the
        message about a requested fixture that does not exist."""
        from ._pytest_habits import parameter_hint

        return parameter_hint(name) or ""

    def record_plugin_anchor(self, directory: str) -> None:
        if directory not in self._anchor_dirs:
            self._anchor_dirs.append(directory)

    def plugin_anchor_dirs(self) -> list[str]:
        return list(self._anchor_dirs)

    # ----- validation -------------------------------------------------------------------------------
    def validate_fixture_names(self, records: list[dict[str, Any]]) -> list[tuple[str, str]]:
        """(node id, name) for each requested fixture that cannot be resolved where its test lives."""
        from . import importer

        missing: list[tuple[str, str]] = []
        resolve_name = self.registry.resolve_name
        # Tests of one module mostly request the same names: each (path, names) is checked once.
        answers: dict[tuple[Any, ...], list[str]] = {}
        for record in records:
            fixture_names = record.get("fixture_names", ())
            fixref_names = record.get("fixref_names", ())
            if not fixture_names and not fixref_names:
                continue  # nothing to resolve
            node_id = record["node_id"]
            path = node_id.split("::", 1)[0]
            key = (path, tuple(fixture_names), tuple(fixref_names))
            unresolved = answers.get(key)
            if unresolved is None:
                names = list(fixture_names) + list(fixref_names)
                unresolved = [n for n in dict.fromkeys(names) if resolve_name(n, path) is None]
                if unresolved and importer.ensure_module_registered(self, path):
                    answers.clear()  # what the module registered may answer other names too
                    unresolved = [n for n in unresolved if resolve_name(n, path) is None]
                answers[key] = unresolved
            if unresolved:
                missing.extend((str(node_id), str(n)) for n in unresolved)
        return missing

    def find_unused_fixtures(self, records: list[dict[str, Any]]) -> list[tuple[str, str]]:
        used: set[str] = set()
        for record in records:
            used.update(record.get("fixture_names", ()))
        return [(d.location_id, d.name) for d in self.registry.user_definitions()
                if d.name not in used and not d.autouse]

    # ----- statistics ------------------------------------------------------------------------------
    def _timing(self, name: str) -> FixtureTiming:
        timing = self._timings.get(name)
        if timing is None:
            timing = self._timings[name] = FixtureTiming(name)
        return timing

    def _count(self, name: str, *, hit: bool) -> None:
        entry = self._cache.get(name)
        if entry is None:
            entry = self._cache[name] = CacheBreakdown(name)
        if hit:
            entry.hits += 1
        else:
            entry.misses += 1

    def get_fixture_timings(self) -> list[FixtureTiming]:
        return [t.copy() for t in self._timings.values()]

    def get_cache_stats(self) -> CacheStats:
        breakdown = [b.copy() for b in self._cache.values()]
        return CacheStats(sum(b.hits for b in breakdown), sum(b.misses for b in breakdown), breakdown)


_NO_DEADLINE = Deadline(None)


def _tmp_dir(_vornale_ctx: TestContext) -> _helpers.TempDir:
    """A fresh temporary directory for the test, removed afterwards unless --keep-tmp keeps it."""
    temp = _helpers.make_temp_dir(_vornale_ctx.node_id)
    _vornale_ctx.temp_dirs.append(temp)
    return temp


_tmp_dir.__annotations__ = {"return": _helpers.TempDir}


def _register_builtins(registry: FixtureRegistry) -> None:
    options = FixtureSpec(None, "test", False, False, False)
    definition = registry.make_def(_tmp_dir, options, name="tmp_dir", origin="builtin", scope=None, home=None,
                                   kind="builtin", wants_context=True)
    definition.requests = ()
    registry.add(definition)
