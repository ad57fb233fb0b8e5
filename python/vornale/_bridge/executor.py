"""Runs one test in the fixture session and describes how it went.

`run_test` is the single entry point, used in-process by the core and by worker interpreters.
It never raises for anything a test does: every outcome, including problems of the runner itself,
comes back as a result object (see `_results`).
"""

from __future__ import annotations

import sys
from time import perf_counter
from types import AsyncGeneratorType, CodeType, CoroutineType, FunctionType, GeneratorType

from .._record import Record
from . import _caught_warnings, _funcinfo, _runners
from ._results import (Errored, Failed, Passed, Skipped, TimedOut, Warned, XFailed, XPassed, _Result,
                       error_result)
from ._test_meta import TestMeta
from ._timeout import Deadline, TestTimeout, effective_seconds, timeout_message

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .._marks import Mark


class _OnFirstUse:
    """Stands in for the failure formatter until something reads it: a run whose tests all pass never
    imports it. The first read puts the module itself in its place."""

    def __getattr__(self, name: str) -> Any:
        from . import _failure as module

        globals()["_failure"] = module
        return getattr(module, name)


_failure: Any = _OnFirstUse()


KEEP_TMP_MODES = ("cleanup", "failed", "always")
MAX_WARNING_LINES = 10


class InterruptedBeforeStart(KeyboardInterrupt):
    """Ctrl-C reached a test before its body started (while it was looked up, its module imported
    or its fixtures set up; those already built are torn down): the test did not run."""

    __test__ = False


class TestIsGenerator(Exception):
    """A test function that yields: calling it runs nothing."""

    __test__ = False


def _gone(importer, meta: TestMeta, exc: Exception) -> str | None:
    """The message for a failed look-up of a collected test whose function or case is gone; None for
    any other error (a KeyError or IndexError raised by the module itself is the test's own error)."""
    if isinstance(exc, importer.CaseNotFound):
        return f"parameter case '[{exc.param_id}]' of {meta.node_id} no longer exists; re-run to re-collect"
    if not isinstance(exc, LookupError) or isinstance(exc, (KeyError, IndexError)):
        return None
    return f"{meta.node_id} no longer exists ({_failure.safe_str(exc)}); re-run to re-collect"


_importer = None


def _load_importer():
    # Imported when the first test is looked up, so that importing the executor stays cheap; kept
    # here because a per-test `import` statement is a noticeable share of a trivial test.
    global _importer
    from . import importer

    _importer = importer
    return importer


def mark_timeout(mark) -> object:
    return mark.kwargs.get("seconds", mark.args[0] if mark.args else None)


def _code_of(function: Any) -> CodeType | None:
    if type(function) is FunctionType and _funcinfo.is_plain(function):
        return function.__code__
    seen = set()
    while id(function) not in seen:
        seen.add(id(function))
        inner = getattr(function, "__func__", None) or getattr(function, "__wrapped__", None)
        if inner is None:
            break
        function = inner
    return getattr(function, "__code__", None)


# -- the run -------------------------------------------------------------------------------------

class _Phases(Record):
    """What happened while the test ran."""

    __slots__ = _fields = ("setup_exc", "call_exc", "timed_out", "teardown_errors", "warnings")
    setup_exc: BaseException | None
    call_exc: BaseException | None
    timed_out: bool
    teardown_errors: list
    warnings: list

    def __init__(self) -> None:
        self.setup_exc = None
        self.call_exc = None
        self.timed_out = False
        self.teardown_errors = _NOTHING
        self.warnings = _NOTHING


_NOTHING: list = []  # shared by every _Phases until it has something of its own; never changed


class _Derived(Record):
    """What the executor reads from a test function's marks once, for all its tests."""

    __slots__ = _fields = ("skip", "xfail", "marked")
    skip: str | None  # the skip reason when the test is marked skip
    xfail: Mark | None
    marked: object  # the time-out a mark sets, or None

    def __init__(self, target) -> None:
        self.skip = self.xfail = self.marked = None
        if target is None:
            return
        # A skip or xfail mark whose condition is false does not apply; the first one that applies
        # decides.
        for entry in target.shared.marks:
            if entry.name == "skip" and self.skip is None and entry.condition:
                self.skip = _text(entry.reason)
            elif entry.name == "xfail" and self.xfail is None and entry.condition:
                self.xfail = entry
        timeout_mark = target.mark("timeout")
        self.marked = mark_timeout(timeout_mark) if timeout_mark is not None else None


def _derive(target) -> _Derived:
    derived = target.shared.derived = _Derived(target) if target.marks else _UNMARKED
    return derived


# What every test without marks derives: one record for all of them rather than one per test function.
_UNMARKED = _Derived(None)


_NO_DEADLINE = Deadline(None)


class _Run:
    """One test's run, from finding the test to its result object."""

    __slots__ = ("meta", "on_marked_timeout", "session", "timeout", "keep_tmp", "debug", "target", "body_started",
                 "lookup")

    def __init__(self, meta: TestMeta, session: Any, timeout: int | None, keep_tmp: str,
                 debug: _runners.DebugContext, on_marked_timeout=None, lookup: list | None = None) -> None:
        self.meta = meta
        self.lookup = lookup
        self.on_marked_timeout = on_marked_timeout
        self.session = session
        self.timeout = timeout
        self.keep_tmp = keep_tmp if keep_tmp in KEEP_TMP_MODES else "cleanup"
        self.debug = debug
        self.target = None
        # Set as the test's own code begins, after its look-up and its fixtures' set-up.
        self.body_started = False

    def run(self) -> _Result:
        if self.meta.is_doctest:
            from . import _doctest

            self.body_started = True
            return _doctest.run(self.meta)
        # The session's view of the test (module, callable, case values, marks, requests), looked up
        # here rather than in a function of its own: this is part of every test's road.
        meta = self.meta
        importer = _importer or _load_importer()
        lookup = self.lookup
        if lookup is not None:
            looked = perf_counter()
        try:
            self.target = target = importer.resolve_test(self.session, meta.module_path, meta.fn_name, meta.param_id)
        except Exception as exc:
            if _is_skip(exc):  # the module skipped at import
                return Skipped(message=_skip_reason(exc))
            gone = _gone(importer, meta, exc)
            if gone is not None:
                return error_result(gone)
            return self.error(exc, "could not load the test: ")
        if lookup is not None:
            lookup.append((perf_counter() - looked) * 1000.0)
        derived = target.shared.derived or _derive(target)
        if derived.skip is not None:
            return Skipped(derived.skip)
        marked = derived.marked
        seconds = effective_seconds(marked if marked is not None else self.timeout)
        if seconds is not None and self.debug.stops_before:
            seconds = None  # a time limit would cut the debugging session short
        if marked is not None and self.on_marked_timeout is not None:
            self.on_marked_timeout(seconds)
        deadline = _NO_DEADLINE if seconds is None else Deadline(seconds)
        phases = self.execute(target, deadline, derived.xfail)
        try:
            return self.classify(target, deadline, derived, phases)
        finally:
            # A test's exception holds its traceback, whose frames hold `phases` again: let the test's
            # frames and locals go with the test instead of with some later garbage collection.
            phases.setup_exc = phases.call_exc = None
            phases.teardown_errors = _NOTHING

    def execute(self, target, deadline: Deadline, xfail) -> _Phases:
        phases = _Phases()
        session = self.session
        context = None
        if session.needs_context(target):
            context = session.new_test(target, self.meta.node_id)
            context.deadline = deadline
        caught = _caught_warnings.start()
        try:
            guard = deadline.guard(grace=1.0 if target.is_async else 0.0) if deadline.seconds is not None else None
            try:
                if guard is None:
                    self.set_up_and_call(target, context, deadline, phases)
                else:
                    with guard:
                        self.set_up_and_call(target, context, deadline, phases)
                    # The alarm is only one way to find out: a test may have taken SIGALRM over,
                    # cancelled the timer or swallowed the exception, so the clock has the last word.
                    if deadline.expired():
                        phases.timed_out = True
            except TestTimeout:
                phases.timed_out = True
            except KeyboardInterrupt:
                # Ctrl-C: the run stops, but this test's fixtures are still torn down first.
                if context is not None:
                    session.finish_test(context, failed=True, keep_tmp=self.keep_tmp)
                raise
            problem = phases.call_exc or phases.setup_exc
            if problem is not None and self.debug.stops_on_failure and not _is_skip(problem):
                # Before the teardown, so that the fixtures are still alive while debugging.
                if _runners.post_mortem(_debug_traceback(problem)):
                    problem = None
                    # The user quit: the run ends here, as when they quit while stepping.
                    if context is not None:
                        session.finish_test(context, failed=True, keep_tmp=self.keep_tmp)
                    raise _runners.DebuggerQuit()
            failed = phases.timed_out or (problem is not None and not _is_skip(problem)
                                          and not _expected(xfail, phases.call_exc))
            problem = None  # the exception's traceback holds this frame: no cycle back to the exception
            if context is not None:
                errors = session.finish_test(context, failed=failed, keep_tmp=self.keep_tmp)
                if errors:
                    phases.teardown_errors = list(errors)
                    # The errors' tracebacks hold the teardown's frames, whose list is this one.
                    errors.clear()
        finally:
            log = _caught_warnings.stop(caught)
        if log:
            phases.warnings = log
        return phases

    def set_up_and_call(self, target, context, deadline: Deadline, phases: _Phases) -> None:
        try:
            kwargs = context.setup() if context is not None else {}
        except (TestTimeout, KeyboardInterrupt):
            raise
        except BaseException as exc:
            phases.setup_exc = exc
            return
        try:
            self.call(target, kwargs, deadline)
        except (TestTimeout, KeyboardInterrupt):
            raise
        except BaseException as exc:
            phases.call_exc = exc

    def call(self, target, kwargs: dict, deadline: Deadline) -> None:
        self.body_started = True
        if target.is_async:
            self.await_result(target, lambda: target.func(**kwargs), deadline)
            return
        if self.debug.stops_before:
            value = _runners.call_under_debugger(target.module.__name__, target.func, **kwargs)
        else:
            value = target.func(**kwargs)
        if value is None:
            return
        if isinstance(value, CoroutineType):
            # A wrapper hid that the test is async: its body is still to run.
            self.await_result(target, lambda: value, deadline)
        elif isinstance(value, (GeneratorType, AsyncGeneratorType)):
            close = getattr(value, "close", None)
            if isinstance(value, GeneratorType) and close is not None:
                close()
            raise TestIsGenerator(f"{target.fn_name} is a generator function, so its body never "
                                  f"ran; tests must not yield")

    def await_result(self, target, make_coroutine, deadline: Deadline) -> None:
        remaining = deadline.remaining()
        if remaining is not None and remaining <= 0:
            raise TestTimeout()

        def run_coroutine():
            from ._async_backend import AsyncTimeout

            try:
                return self.session.run_async(make_coroutine(), remaining)
            except AsyncTimeout:
                raise TestTimeout() from None

        if self.debug.stops_before:
            _runners.call_under_debugger(target.module.__name__, run_coroutine)
        else:
            run_coroutine()

    # -- classification -------------------------------------------------------------------------

    def classify(self, target, deadline: Deadline, derived: _Derived, phases: _Phases) -> _Result:
        result = self.outcome(target, deadline, derived, phases)
        if phases.teardown_errors and isinstance(result, (Passed, Warned, XPassed)):
            # A test that got through its call fails on its own teardown. An outcome that already
            # says something went wrong keeps its word; the session has recorded the teardown
            # problem among its diagnostics.
            first = phases.teardown_errors[0]
            if isinstance(first.__cause__, TestTimeout):
                return TimedOut(message=f"{timeout_message(deadline.seconds or 0)} in the teardown of "
                                        f"fixture '{first.fixture}'")
            return self.error(first, "")
        return result

    def outcome(self, target, deadline: Deadline, derived: _Derived, phases: _Phases) -> _Result:
        if phases.timed_out:
            return TimedOut(message=timeout_message(deadline.seconds or 0))
        if phases.setup_exc is not None:
            setup_exc = phases.setup_exc
            if _is_skip(setup_exc):
                return Skipped(message=_skip_reason(setup_exc))
            habit = _pytest_habit(setup_exc.__cause__ if _is_fixture_error(setup_exc) else setup_exc)
            if habit is not None:
                return self.error(setup_exc, "", habit[1])
            return self.error(setup_exc, "")
        xfail = derived.xfail
        exc = phases.call_exc
        if exc is not None:
            if _is_skip(exc):
                return Skipped(message=_skip_reason(exc))
            habit = _pytest_habit(exc)
            if habit is not None:
                # What the test meant is not what happens here: said before any mark is weighed.
                outcome, message = habit
                if outcome == "Failed":
                    where = self.where(exc)
                    return Failed(message=message, file=where.file, lineno=where.lineno,
                                  source_line=where.source_line, frames=where.frames)
                return self.error(exc, "", message)
            failure = self.failure(target, exc)
            if _expected(xfail, exc):
                return XFailed(message=_text(xfail.reason) or failure.message)
            return failure
        if xfail is not None:
            return XPassed(strict=xfail.strict)
        shared = target.shared
        lines = shared.no_message_lines
        if lines is None:
            lines = shared.no_message_lines = no_message_lines(target)
        if phases.warnings:
            return Warned(warning_message(phases.warnings), lines[:])
        return Passed(lines[:])

    def failure(self, target, exc: BaseException) -> Failed:
        if isinstance(exc, TestIsGenerator):
            code = _code_of(target.function)
            line = getattr(target, "def_line", 0) or (code.co_firstlineno if code else 0)
            file = code.co_filename if code else self.meta.module_path
            return Failed(message=str(exc), file=file, lineno=line,
                          source_line=_failure.source_line_of(file, line))
        where = self.where(exc)
        comparison = _failure.comparison_of(exc, where.source_line)
        return Failed(message=comparison.message, file=where.file, lineno=where.lineno,
                      source_line=where.source_line, left=comparison.left, right=comparison.right,
                      op=comparison.op, frames=where.frames, field_diffs=comparison.field_diffs)

    def error(self, exc: BaseException, prefix: str, instead: str | None = None) -> Errored:
        """An error outcome; fixture errors point at the fixture's own failing line. `instead` replaces
        the exception's own text (a fixture error keeps naming its fixture)."""
        fixture_error = _is_fixture_error(exc)
        origin = exc.__cause__ if fixture_error and exc.__cause__ is not None else exc
        where = self.where(origin)
        if instead is not None:
            message = f"fixture '{exc.fixture}' failed: {instead}" if fixture_error else instead
        else:
            message = _failure.safe_str(exc) if fixture_error else _failure.display_text(exc)
        return Errored(message=prefix + message, file=where.file, lineno=where.lineno,
                       source_line=where.source_line, frames=where.frames)

    def where(self, exc: BaseException) -> _failure.Location:
        target = self.target
        test_file = getattr(target.module, "__file__", None) if target is not None else None
        where = _failure.locate(exc.__traceback__,
                                test_code=_code_of(target.function) if target is not None else None,
                                test_file=test_file or self.meta.module_path,
                                show_locals=self.debug.show_locals,
                                show_internals=self.debug.show_internals)
        if isinstance(exc, SyntaxError) and isinstance(exc.filename, str) and exc.filename:
            # The faulty source never ran, so no frame points at it; the error itself does.
            lineno = exc.lineno if isinstance(exc.lineno, int) and exc.lineno > 0 else 0
            text = exc.text if isinstance(exc.text, str) else ""
            where.file, where.lineno, where.source_line = exc.filename, lineno, text.strip()
        return where


def no_message_lines(target) -> list[int]:
    """The test's asserts without a message, from the rewriter's table of the module.

    The table is keyed by bare function name, so same-named methods of different classes share
    an entry; the function's own line range (nested functions included) picks its lines. Each
    function's lines were worked out when the module was compiled (`_modload.FUNCTION_LINES_ATTR`);
    the callers copy the answer.
    """
    code = _code_of(target.function)
    module = target.module
    if code is not None:
        known = getattr(module, "__vornale_function_lines__", None)
        if type(known) is tuple and known[0] == code.co_filename:
            lines = known[1].get((code.co_name, code.co_firstlineno))
            if type(lines) is list:
                return lines
    table = getattr(module, "__vornale_bare_lines__", None)
    if code is None or not isinstance(table, dict):
        return [n for n in target.bare_lines if isinstance(n, int) and n > 0]
    listed = table.get(code.co_name)
    if not listed:
        return []
    first, last = _failure.function_line_range(code)
    return [n for n in listed if isinstance(n, int) and n > 0 and first <= n <= last]


def _is_fixture_error(exc: BaseException) -> bool:
    from ._session import FixtureSetupError, FixtureTeardownError

    return isinstance(exc, (FixtureSetupError, FixtureTeardownError))


def _expected(xfail, exc: BaseException | None) -> bool:
    """Whether an xfail mark expects the test's exception: any exception, or one of its `raises` types."""
    if xfail is None or exc is None:
        return False
    raises = xfail.raises
    return raises is None or isinstance(exc, raises)


def _pytest_habit(exc: BaseException | None) -> tuple[str, str] | None:
    """(outcome, message) for what pytest's `skip()`, `xfail()`, `fail()` or `exit()` raised in a test or
    fixture, naming the vornale form; None for any other exception, and for a failure pytest's own
    helpers raise (`pytest.raises` finding nothing), which is an ordinary failure."""
    if exc is None or isinstance(exc, Exception) or "_pytest" not in sys.modules:
        return None  # pytest's outcome exceptions derive from BaseException alone
    from ._pytest_habits import from_pytest_helper, outcome_message

    if from_pytest_helper(exc):
        return None
    return outcome_message(exc)


def _is_skip(exc: BaseException) -> bool:
    return isinstance(exc, _skip_types())


def _debug_traceback(exc: BaseException):
    origin = exc.__cause__ if _is_fixture_error(exc) and exc.__cause__ is not None else exc
    return origin.__traceback__


def _skip_types() -> tuple[type, ...]:
    from .._helpers import Skipped as SkipException

    return (SkipException,)


def _skip_reason(exc: BaseException) -> str:
    return _text(getattr(exc, "reason", None) or _failure.safe_str(exc))


def _text(value: object) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else _failure.safe_str(value)


def warning_message(recorded: list) -> str:
    """One "{Category}: {text}" line per distinct warning, in the order they were raised."""
    # A dict keeps first-seen order and finds repeats at once: a test may raise 10^5 warnings.
    distinct = dict.fromkeys(f"{entry.category.__name__}: {_failure.safe_str(entry.message)}"
                             for entry in recorded)
    lines = list(distinct)
    if len(lines) > MAX_WARNING_LINES:
        more = len(lines) - MAX_WARNING_LINES
        lines = lines[:MAX_WARNING_LINES] + [f"... and {more} more"]
    return "\n".join(lines)


def run_test(meta: TestMeta, session: Any, timeout: int | None, keep_tmp: str, *,
             debug: _runners.DebugContext, on_marked_timeout=None, lookup: list | None = None) -> _Result:
    """Runs one test and returns its result object; never raises for what the test does.

    `on_marked_timeout(seconds)` is called before the test starts when a mark sets its time-out
    (seconds None: no limit), so that a worker can tell its watchdog. A `lookup` list gets the
    milliseconds spent finding the test again (importing its module the first time) appended, once
    the test was found."""
    run = None
    try:
        run = _Run(meta, session, timeout, keep_tmp, debug, on_marked_timeout, lookup)
        return run.run()
    except KeyboardInterrupt:
        if run is None or not run.body_started:
            raise InterruptedBeforeStart from None
        raise
    except BaseException as exc:
        return error_result(f"{meta.node_id} — {_failure.display_text(exc)}")
