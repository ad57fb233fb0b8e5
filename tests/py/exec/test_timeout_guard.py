"""A time-out guard interrupts the work inside it once its time is up, and leaves the alarm as it found
it however the work ends."""

from __future__ import annotations

import signal
import sys
import time

import pytest

from vornale._bridge import _timeout


def _previous_handler(signum, frame):
    raise AssertionError("the handler from before the guard ran")


def _work(ending: str) -> None:
    if ending == "raised":
        raise ValueError("inside")
    if ending == "timed out":
        end = time.monotonic() + 60  # a "did not hang" bound only
        while time.monotonic() < end:
            pass


@pytest.mark.parametrize("ending, raised", [("finished", None), ("raised", ValueError),
                                            ("timed out", _timeout.TestTimeout)])
def test_the_guard_restores_the_alarm_however_the_work_ends(ending, raised):
    before = signal.signal(signal.SIGALRM, _previous_handler)
    hook = sys.unraisablehook
    try:
        guard = _timeout.Deadline(0.2 if ending == "timed out" else 60).guard()
        try:
            with guard:
                _work(ending)
        except BaseException as exc:
            assert type(exc) is raised
        else:
            assert raised is None
        assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
        assert signal.getsignal(signal.SIGALRM) is _previous_handler
        assert sys.unraisablehook is hook
    finally:
        signal.signal(signal.SIGALRM, before)


def test_a_guard_entered_after_its_time_raises_at_once_and_arms_nothing():
    deadline = _timeout.Deadline(0.001)
    time.sleep(0.01)
    handler = signal.getsignal(signal.SIGALRM)
    with pytest.raises(_timeout.TestTimeout):
        with deadline.guard():
            raise AssertionError("the work ran")
    assert signal.getsignal(signal.SIGALRM) is handler and signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)


def test_without_a_limit_the_guard_does_nothing():
    handler = signal.getsignal(signal.SIGALRM)
    with _timeout.Deadline(None).guard() as entered:
        assert signal.getsignal(signal.SIGALRM) is handler
    assert entered is None


class _Noisy:
    def __init__(self, exc: BaseException) -> None:
        self.exc = exc

    def __del__(self):
        raise self.exc


def test_inside_the_guard_only_a_lost_time_out_is_taken_from_the_unraisable_hook(monkeypatch):
    """Other exceptions a finalizer cannot raise reach the hook from before the guard; a lost
    time-out is raised again as soon as the finalizer has returned."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: seen.append(type(unraisable.exc_value)))
    with pytest.raises(_timeout.TestTimeout):
        with _timeout.Deadline(60).guard():
            _Noisy(ValueError("mine"))
            assert seen == [ValueError]
            _Noisy(_timeout.TestTimeout())  # as if the alarm had landed in the finalizer
            raise AssertionError("the time-out was lost")
    assert seen == [ValueError]
    # After the guard nothing is taken any more.
    _Noisy(_timeout.TestTimeout())
    assert seen == [ValueError, _timeout.TestTimeout]
