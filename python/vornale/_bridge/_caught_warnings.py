"""The warnings of one test, recorded under the filter "always".

`start()` / `stop()` do what `warnings.catch_warnings(record=True)` followed by
`warnings.simplefilter("always")` does, and `stop()` undoes it the same way: the test gets a copy of
the filters with "always" in front, every warning it raises is recorded instead of shown, and whatever
it changes (filters, `showwarning`) is put back afterwards. `catch_warnings` and `simplefilter` are
written in Python and cost several times the test itself, so the same steps are taken here directly;
where the interpreter keeps its filters per context (`-X context_aware_warnings`), or the `warnings`
module is not the one these steps were written for, `catch_warnings` itself is used.
"""

from __future__ import annotations

import sys
import warnings

# The entry `simplefilter("always")` puts in front of the filters.
_ALWAYS = ("always", None, Warning, None, 0)


def _fast_path_applies(module) -> bool:
    if getattr(sys.flags, "context_aware_warnings", False):
        return False
    # `_acquire_lock` / `_release_lock`: the interpreter's own lock of the warnings state (the one
    # `catch_warnings` takes through `_lock`), present with the `_warnings` accelerator.
    return all(hasattr(module, name) for name in ("_acquire_lock", "_release_lock", "_filters_mutated_lock_held",
                                                   "_showwarning_orig", "_showwarnmsg_impl", "filters",
                                                   "showwarning"))


_FAST = _fast_path_applies(warnings)


def start() -> tuple:
    """Begins recording; hand the answer to `stop`."""
    module = sys.modules["warnings"]
    if not _FAST or module is not warnings or type(getattr(module, "filters", None)) is not list:
        # Not the plain state the steps below were written for: the standard context manager.
        fallback = warnings.catch_warnings(record=True)
        log = fallback.__enter__()
        warnings.simplefilter("always")
        return (None, fallback, None, None, log)
    log: list = []
    module._acquire_lock()
    try:
        filters = module.filters
        if _ALWAYS in filters:
            rest = filters[:]
            rest.remove(_ALWAYS)
            replaced = [_ALWAYS, *rest]
        else:
            replaced = [_ALWAYS, *filters]
        saved = (module, filters, module._showwarnmsg_impl, module.showwarning, log)
        module.filters = replaced
        module._showwarnmsg_impl = log.append
        # Recording goes through `_showwarnmsg_impl` only while `showwarning` is the original one.
        module.showwarning = module._showwarning_orig
        module._filters_mutated_lock_held()
    finally:
        module._release_lock()
    return saved


def stop(saved: tuple) -> list:
    """Puts the warnings state back as it was before `start` and answers the test's warnings, in the
    order they were raised (`warnings.WarningMessage` records)."""
    module, filters, showwarnmsg_impl, showwarning, log = saved
    if module is None:
        filters.__exit__(None, None, None)  # the fallback's context manager
        return log
    module._acquire_lock()
    try:
        module.filters = filters
        module._showwarnmsg_impl = showwarnmsg_impl
        module.showwarning = showwarning
        module._filters_mutated_lock_held()
    finally:
        module._release_lock()
    return log
