"""Bookkeeping of the temporary directories made for the running test, so that the executor can
keep or delete them by the keep-tmp mode once the test's outcome is known."""

from __future__ import annotations

import os

_current: list[str] | None = None


def begin_test() -> None:
    global _current
    _current = []


def end_test() -> list[str]:
    """The directories made since `begin_test`, in order of creation."""
    global _current
    made, _current = _current or [], None
    return made


def track(path) -> None:
    """Called by whoever makes a temporary directory for a test."""
    if _current is not None:
        _current.append(os.fspath(path))
