"""Collection on the run's behalf: a worker imports the test files a "collect" task names and
answers with each file's items, before any test runs.

Only a plain answer is given: items whose every field has the type the run reads. A file whose
import or collection fails, that reports anything besides its items (a diagnostic, a violation),
that registers fixtures as it is imported (the run's session must know them), or whose items
do not fit a line is answered with no items; the run then collects it itself, so that what it tells
the user comes from the one place that tells it today."""

from __future__ import annotations

import time

from ._protocol import MAX_LINE_BYTES, encode


def _is_text(value) -> bool:
    if type(value) is not str:
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _pairs(values) -> list | None:
    if type(values) not in (list, tuple):
        return None
    out = []
    for pair in values:
        if type(pair) not in (list, tuple) or len(pair) != 2 or not all(_is_text(v) for v in pair):
            return None
        out.append([pair[0], pair[1]])
    return out


def _arranged(entries) -> list | None:
    if type(entries) not in (list, tuple):
        return None
    out = []
    for entry in entries:
        if isinstance(entry, type):
            name = getattr(entry, "__name__", None)
            if not _is_text(name):
                return None
            out.append({"kind": "Type", "value": name})
        elif _is_text(entry):
            out.append({"kind": "Name", "value": entry})
        else:
            return None
    return out


def item_wire(item) -> dict | None:
    """The item as the run reads a worker's items; none when a field is not of the plain type."""
    fn_name, lineno, markers = item.fn_name, item.lineno, item.markers
    param_id, is_async = item.param_id, item.is_async
    if not _is_text(fn_name) or type(lineno) is not int or not 0 <= lineno < 2**64 or type(is_async) is not bool:
        return None
    if param_id is not None and not _is_text(param_id):
        return None
    if type(markers) not in (list, tuple) or not all(_is_text(m) for m in markers):
        return None
    param_values = _pairs(item.param_values)
    fixture_deps = _pairs(item.fixture_deps)
    fixref_deps = _pairs(item.fixref_deps)
    arranged = _arranged(item.arranged)
    if param_values is None or fixture_deps is None or fixref_deps is None or arranged is None:
        return None
    # Fields at their defaults (no marks, no case, no fixtures) are left out: most tests have none.
    wire = {"fn_name": fn_name, "lineno": lineno}
    if param_id is not None:  # an empty id is a case's id all the same
        wire["param_id"] = param_id
    for key, value in (("markers", list(markers)), ("param_values", param_values),
                       ("is_async", is_async), ("fixture_deps", fixture_deps), ("fixref_deps", fixref_deps),
                       ("arranged", arranged)):
        if value:
            wire[key] = value
    return wire


def _registers_fixtures(session, path: str) -> bool:
    """Whether importing the module registered fixtures under it (its own, or ones it imports)."""
    registry = getattr(session, "registry", None)
    return registry is not None and bool(registry.home_definitions(path))


def collect_one(session, path: str) -> list | None:
    """The wire form of the file's items, or none when the run should collect the file itself."""
    from . import importer

    diagnostics = getattr(session, "diagnostics", None)
    before = len(diagnostics) if isinstance(diagnostics, list) else 0
    try:
        items, violations = importer.collect_module(path, session, collect_violations=False)
    except KeyboardInterrupt:
        raise
    except BaseException:
        items, violations = None, None
    told = isinstance(diagnostics, list) and len(diagnostics) != before
    if told:
        # What the import told the session the run hears from its own collection of the file.
        del diagnostics[before:]
    if items is None or violations or told or _registers_fixtures(session, path):
        return None
    wire = []
    for item in items:
        entry = item_wire(item)
        if entry is None:
            return None
        wire.append(entry)
    return wire


def answer_line(index: int, items: list | None, ms: float = 0.0) -> dict:
    """The answer for one file; with its items, what importing and collecting it took here (the run
    would pay it again to run the file's tests in its own process)."""
    return {"type": "collected", "index": index} if items is None else {
        "type": "collected", "index": index, "items": items, "ms": round(ms, 3)}


def run_collect_task(out, session, files: list, stop=None) -> None:
    """Answers every file of the task in order, then "collect_done". Without a session (its set-up
    failed) every file is left to the run.

    `stop` is the worker's view of a stop request (Ctrl-C, SIGTERM): `stop.requested()`, and
    `stop.interruptible()`, a context in which such a request interrupts the code running. A stop
    interrupts the import under way, and every file still to come is answered at once with no
    items: a stopping run never waits for imports it will not use. (Unless the run is stopping, it
    collects such files itself, as it does any file left without items.)"""
    for index, path in enumerate(files):
        began = time.perf_counter()
        items = None
        if session is not None and type(path) is str and not (stop is not None and stop.requested()):
            try:
                if stop is None:
                    items = collect_one(session, path)
                else:
                    with stop.interruptible():
                        items = collect_one(session, path)
            except KeyboardInterrupt:
                items = None
        line = answer_line(index, items, (time.perf_counter() - began) * 1000.0)
        if items is not None and len(encode(line).encode("utf-8")) > MAX_LINE_BYTES - 1024:
            line = answer_line(index, None)  # the reading side would cut it
        out.write(line)
    out.write({"type": "collect_done"})
