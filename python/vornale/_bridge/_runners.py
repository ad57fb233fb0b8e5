"""How a test function is called: plainly, or under the debugger for `vornale debug`."""

from __future__ import annotations

import sys

POST_MORTEM = "post-mortem"
ALWAYS = "always"
_MODES = (None, POST_MORTEM, ALWAYS)

# The runner's own modules never hold a useful stop.
_SKIPPED_MODULES = ["vornale", "vornale.*"]


class DebuggerQuit(KeyboardInterrupt):
    """The user quit the debugger: the run ends there, as Ctrl-C ends it, once the test's fixtures are
    torn down. The test is neither passed nor skipped: it never ran to its end."""

class DebugContext:
    """Per-phase settings of the executor: the debugger mode and what failure details to show.

    `mode` is None outside `vornale debug`, "post-mortem" to stop in the debugger at a failure,
    and "always" to stop before every test.
    """

    __slots__ = ("mode", "show_locals", "show_internals")

    def __init__(self, *, mode: str | None = None, show_locals: bool = False,
                 show_internals: bool = False) -> None:
        if mode not in _MODES:
            raise ValueError(f"unknown debug mode {mode!r}; expected 'post-mortem' or 'always'")
        self.mode = mode
        self.show_locals = bool(show_locals)
        self.show_internals = bool(show_internals)

    @property
    def stops_before(self) -> bool:
        return self.mode == ALWAYS

    @property
    def stops_on_failure(self) -> bool:
        return self.mode is not None

    def __repr__(self) -> str:
        return (f"DebugContext(mode={self.mode!r}, show_locals={self.show_locals}, "
                f"show_internals={self.show_internals})")


_debugger_class = None


def _debugger(stop_module: str | None = None):
    """A debugger whose first stop is in the test's own module.

    Until that stop, every other module (the runner, the event loop, fixtures' libraries) counts
    as skipped, so stepping from the runner lands on the test's first line, for a coroutine as
    well as for a plain function. Afterwards it behaves like the standard debugger.
    """
    global _debugger_class
    if _debugger_class is None:
        import pdb  # only `vornale debug` pays for importing the debugger

        class _Debugger(pdb.Pdb):
            def __init__(self, stop_module: str | None) -> None:
                # Commands come from whatever standard input is (a terminal, or a pipe).
                super().__init__(stdin=sys.stdin, stdout=sys.stdout, skip=_SKIPPED_MODULES)
                self._stop_module = stop_module

            def is_skipped_module(self, module_name):
                if self._stop_module is not None:
                    return module_name != self._stop_module
                return super().is_skipped_module(module_name)

            def interaction(self, frame, tb_or_exc):
                self._stop_module = None
                return super().interaction(frame, tb_or_exc)

        _debugger_class = _Debugger
    return _debugger_class(stop_module)


def call_under_debugger(stop_module: str, func, /, *args, **kwargs):
    """Calls `func` under the debugger, which stops first in the module `stop_module`.

    Raises `DebuggerQuit` when the user quits the debugger before the call returns.
    """
    import bdb

    debugger = _debugger(stop_module)
    debugger.reset()
    debugger.start_trace()
    try:
        return func(*args, **kwargs)
    except bdb.BdbQuit:
        # Tracing ends before the runner's own exception is raised: its frames are not the user's
        # to step through, and the quit is the end of debugging this test.
        debugger.quitting = True
        debugger.stop_trace()
        raise DebuggerQuit() from None
    finally:
        debugger.quitting = True
        debugger.stop_trace()


def post_mortem(tb) -> bool:
    """Opens the debugger at the frame where the test failed; True when the user quit it."""
    if tb is None:
        return False
    debugger = _debugger()
    debugger.reset()
    debugger.interaction(None, tb)
    return bool(getattr(debugger, "_user_requested_quit", False))
