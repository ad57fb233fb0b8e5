"""Per-test time-outs: a real-time interval timer that interrupts the main thread."""

from __future__ import annotations

import signal
import threading
import time
from contextlib import contextmanager


class TestTimeout(BaseException):
    """Raised into the test when its time is up. A BaseException, so that a test's own
    `except Exception` cannot swallow it."""

    __test__ = False


def effective_seconds(value: object) -> float | None:
    """A usable time-out in seconds, or None: 0, negative and missing values mean no limit."""
    if value is None or isinstance(value, bool):
        return None
    try:
        seconds = float(value)
    except (TypeError, ValueError):
        return None
    if not seconds > 0 or seconds == float("inf"):
        return None
    return seconds


def can_interrupt() -> bool:
    return hasattr(signal, "setitimer") and threading.current_thread() is threading.main_thread()


def timeout_message(seconds: float) -> str:
    shown = int(seconds) if float(seconds).is_integer() else seconds
    return f"Test exceeded {shown}s timeout"


class Deadline:
    """The time left for one test; `guard()` arms the timer for a stretch of work."""

    __slots__ = ("seconds", "_end")

    def __init__(self, seconds: float | None) -> None:
        self.seconds = seconds
        self._end = None if seconds is None else time.monotonic() + seconds

    def remaining(self) -> float | None:
        if self._end is None:
            return None
        return self._end - time.monotonic()

    @contextmanager
    def guard(self, grace: float = 0.0):
        left = self.remaining()
        if left is None or not can_interrupt():
            yield
            return
        if left <= 0:
            raise TestTimeout()
        armed = [True]

        def on_alarm(signum, frame):
            if armed[0]:
                armed[0] = False
                raise TestTimeout()

        previous = signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, left + grace)
        try:
            yield
        finally:
            armed[0] = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
