"""Per-test time-outs: a real-time interval timer that interrupts the main thread."""

from __future__ import annotations

import sys
import time

# The C module under `signal`: the same functions, without the enum classes `signal` builds at import
# (and `enum` with them), which a run without time-outs would pay for at every start.
import _signal as signal


class _Unguarded:
    """The guard of a test without a time-out: enters and leaves without doing anything."""

    __slots__ = ()

    def __enter__(self) -> None:
        return None

    def __exit__(self, *_exc_info) -> bool:
        return False


# The guards are plain context-manager classes: `contextlib` (with `collections` and `functools`
# behind it) would be imported at every start for two small helpers.
_UNGUARDED = _Unguarded()


class TestTimeout(BaseException):
    """Raised into the test when its time is up. A BaseException, so that a test's own
    `except Exception` cannot swallow it."""

    __test__ = False


# The interval timer and the clocks hold nanoseconds in 64 bits (about 292 years); a larger time-out
# is, for any test, no limit at all, so it saturates here instead of overflowing there.
MAX_SECONDS = 1e9
# What the teardowns still get, all together, once the test's own time is up: enough for an orderly
# release, short enough that a worker's watchdog (the time-out plus 30 s) does not give up on a test
# whose call timed out and whose fixtures then hang too, however many they are.
TEARDOWN_GRACE_SECONDS = 10.0


def effective_seconds(value: object) -> float | None:
    """A usable time-out in seconds, or None: 0, negative and missing values mean no limit, and
    values too large to arm a timer with (up to infinity) saturate at `MAX_SECONDS`."""
    if value is None or isinstance(value, bool):
        return None
    try:
        seconds = float(value)
    except OverflowError:  # an int beyond the float range
        return MAX_SECONDS
    except (TypeError, ValueError):
        return None
    if not seconds > 0:
        return None
    return min(seconds, MAX_SECONDS)


def can_interrupt() -> bool:
    import threading  # only asked where a time-out is set

    return hasattr(signal, "setitimer") and threading.current_thread() is threading.main_thread()


def seconds_text(seconds: float) -> str:
    return f"{int(seconds) if float(seconds).is_integer() else seconds}s"


def timeout_message(seconds: float) -> str:
    return f"Test exceeded {seconds_text(seconds)} timeout"


# Set by a worker: its main thread runs the tests and takes the signals, so it counts the stops of
# SIGSTOP too (see `_vornale.stopped_seconds`).
WATCH_CONTINUES = False


def stopped_seconds() -> float:
    """The time this process has spent stopped (Ctrl-Z; on a worker SIGSTOP too), counted from the
    first call: no test's time. 0 where the run's extension cannot be loaded."""
    try:
        import _vornale
    except ImportError:
        return 0.0
    return _vornale.stopped_seconds(WATCH_CONTINUES)


def stopped_seconds_if_loaded() -> float:
    """`stopped_seconds`, where the extension is loaded already (a time-out, the rewriter): a worker
    that needs neither does without it, and its durations then count no stop of the first kind."""
    extension = sys.modules.get("_vornale")
    return 0.0 if extension is None else extension.stopped_seconds(WATCH_CONTINUES)


class Deadline:
    """The time left for one test; `guard()` arms the timer for a stretch of work. Time the process
    spends stopped moves the deadline on by as much."""

    __slots__ = ("seconds", "_end", "_grace", "_stopped")

    def __init__(self, seconds: float | None) -> None:
        self.seconds = seconds
        self._stopped = 0.0 if seconds is None else stopped_seconds()
        self._end = None if seconds is None else time.monotonic() + seconds
        self._grace: Deadline | None = None

    def remaining(self) -> float | None:
        if self._end is None:
            return None
        return self._end + (stopped_seconds() - self._stopped) - time.monotonic()

    def expired(self) -> bool:
        """True once the time is up: what decides a time-out when the work comes back, since the
        work may have taken the alarm over or swallowed the exception it raises."""
        left = self.remaining()
        return left is not None and left <= 0

    def renewed(self) -> Deadline:
        """This deadline while time is left; once it has passed, one short grace (the time-out
        itself, at most `TEARDOWN_GRACE_SECONDS`), so that work which must still happen after a
        time-out (the teardowns) runs, and is bounded as well. The grace is started once and shared:
        every later call answers the same one, so twenty hanging teardowns cost one grace, not
        twenty, and a teardown that starts once it is spent times out at once."""
        left = self.remaining()
        if left is None or left > 0:
            return self
        if self._grace is None:
            self._grace = Deadline(min(self.seconds, TEARDOWN_GRACE_SECONDS))
        return self._grace

    def guard(self, grace: float = 0.0):
        """A context that raises TestTimeout into the work when the time is up; a no-op without a limit
        (the common case, so it costs nothing)."""
        if self._end is None or not can_interrupt():
            return _UNGUARDED
        return _Armed(self, grace)


class _Armed:
    """Raises TestTimeout into the work inside it once its deadline (plus `grace`) has passed."""

    __slots__ = ("_deadline", "_grace", "_armed", "_fired", "_lost", "_previous", "_handler", "_hook",
                 "_previous_hook")

    def __init__(self, deadline: Deadline, grace: float) -> None:
        self._deadline = deadline
        self._grace = grace
        self._armed = False
        # Once raised, the handler raises again when the hook below calls it for a raise that was lost.
        self._fired = False
        # A time-out a finalizer could not raise: the hook asks for it again, and it is raised
        # whatever the deadline says.
        self._lost = False
        self._previous = None
        self._handler = None
        self._hook = None
        self._previous_hook = None

    def _on_alarm(self, signum, frame) -> None:
        if self._armed and not self._fired and not self._lost:
            # The timer counts time the process spent stopped; the deadline does not.
            left = self._deadline.remaining() + self._grace
            if left > 0.0005:
                signal.setitimer(signal.ITIMER_REAL, left)
                return
        if self._armed or self._fired:
            self._armed = False
            self._fired = True
            raise TestTimeout()

    def _take_lost(self) -> bool:
        self._lost = True
        return True

    def __enter__(self) -> None:
        left = self._deadline.remaining()
        if left <= 0:
            raise TestTimeout()
        import _vornale

        self._armed = True
        self._fired = self._lost = False
        # One bound method, so that the hook can tell whether the handler is still this one.
        self._handler = self._on_alarm
        self._previous = signal.signal(signal.SIGALRM, self._handler)
        # The alarm may land in a `__del__`, a weakref callback or a generator's `finally` run by the
        # collector, where the exception is only printed and the work runs on: the hook has the
        # handler called again as soon as that finalizer returns.
        self._previous_hook = sys.unraisablehook
        self._hook = _vornale.lost_signal_hook(self._previous_hook, TestTimeout, signal.SIGALRM, self._handler,
                                               self._take_lost)
        sys.unraisablehook = self._hook
        signal.setitimer(signal.ITIMER_REAL, left + self._grace)

    def __exit__(self, *_exc_info) -> bool:
        # Cleared before the first call below, where a raise asked for again but not yet made
        # would come: the work is over, so it finds nothing left to interrupt.
        self._armed = False
        self._fired = self._lost = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self._previous)
        if sys.unraisablehook is self._hook:
            sys.unraisablehook = self._previous_hook
        self._hook = self._previous_hook = self._handler = self._previous = None
        return False
