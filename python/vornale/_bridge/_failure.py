"""Turning an exception into the failure details the reporters show: where it happened, the
source line, the frames with their locals, and the operands of a failed comparison."""

from __future__ import annotations

import linecache
import os
from operator import itemgetter
from types import CodeType, FrameType, TracebackType

from .._record import Record
from ._results import Frame

LOCAL_REPR_LIMIT = 200
# Operands are shown whole for diffing, up to a size no report can use anyway.
OPERAND_REPR_LIMIT = 100_000
# The rewriter's temporaries: `_vornale_*` in functions and modules, `__vornale_*__` in class bodies.
HIDDEN_LOCAL_PREFIXES = ("_vornale_", "__vornale_")

# Frames of the runner itself (this package and the user-facing `vornale` module) are noise in a
# user's trace; they are shown only on request.
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def is_internal_file(filename: str) -> bool:
    return os.path.abspath(filename).startswith(_PACKAGE_DIR)


def same_file(a: str, b: str) -> bool:
    if a == b:
        return True
    try:
        return os.path.normcase(os.path.abspath(a)) == os.path.normcase(os.path.abspath(b))
    except (TypeError, ValueError):
        return False


def safe_repr(value: object, limit: int | None = None) -> str:
    try:
        text = repr(value)
        if not isinstance(text, str):
            raise TypeError("__repr__ returned a non-string")
    except Exception as exc:  # a broken __repr__ must not turn a failure into an internal error
        text = f"<repr failed: {display_text(exc)}>"
    if limit is not None and len(text) > limit:
        text = text[: limit - 3] + "..."
    return text


def safe_str(value: object) -> str:
    try:
        text = str(value)
        if isinstance(text, str):
            return text
    except Exception:
        pass
    return "<str() failed>"


def display_text(exc: BaseException) -> str:
    """"{Type}: {message}", or just the type when the message is empty."""
    name = type(exc).__qualname__
    try:
        text = str(exc)
    except Exception:
        text = "<exception str() failed>"
    return f"{name}: {text}" if text else name


def source_line_of(filename: str, lineno: int, module_globals: dict | None = None) -> str:
    if lineno <= 0:
        return ""
    try:
        return linecache.getline(filename, lineno, module_globals).strip()
    except Exception:
        return ""


def frame_locals(frame: FrameType) -> list[tuple[str, str]]:
    # A module-level frame's locals are its globals: imports and definitions, not test state.
    if frame.f_locals is frame.f_globals:
        return []
    shown = []
    for name, value in list(frame.f_locals.items()):
        if not isinstance(name, str) or name.startswith(HIDDEN_LOCAL_PREFIXES):
            continue
        shown.append((name, safe_repr(value, LOCAL_REPR_LIMIT)))
    return shown


class Location(Record):
    __slots__ = _fields = ("file", "lineno", "source_line", "frames")
    file: str
    lineno: int
    source_line: str
    frames: list[Frame]

    def __init__(self, file: str = "", lineno: int = 0, source_line: str = "",
                 frames: list[Frame] | None = None) -> None:
        self.file = file
        self.lineno = lineno
        self.source_line = source_line
        self.frames = [] if frames is None else frames


def locate(tb: TracebackType | None, *, test_code: CodeType | None, test_file: str,
           show_locals: bool, show_internals: bool) -> Location:
    """Where a failure happened, and the frames from the test function inwards.

    The reported place is the innermost frame in the test's own file, else the innermost frame
    outside the runner, else the innermost frame at all.
    """
    import traceback  # only on a failure: it brings the colour themes with it

    entries = [(frame, lineno or 0) for frame, lineno in traceback.walk_tb(tb)]
    if not entries:
        return Location()
    start = next((i for i, (frame, _) in enumerate(entries) if frame.f_code is test_code), None)
    if start is None:
        start = 0
        if not show_internals:
            while start < len(entries) - 1 and is_internal_file(entries[start][0].f_code.co_filename):
                start += 1
    entries = entries[start:]

    def pick(predicate):
        return next((e for e in reversed(entries) if predicate(e[0].f_code.co_filename)), None)

    place = (pick(lambda f: same_file(f, test_file))
             or pick(lambda f: not is_internal_file(f))
             or entries[-1])
    frames = []
    for frame, lineno in entries:
        filename = frame.f_code.co_filename
        if not show_internals and is_internal_file(filename) and (frame, lineno) is not place:
            continue
        frames.append(Frame(file=filename, lineno=max(lineno, 0), name=frame.f_code.co_name,
                            line=source_line_of(filename, lineno, frame.f_globals),
                            locals=frame_locals(frame) if show_locals else []))
    frame, lineno = place
    filename = frame.f_code.co_filename
    if not show_internals and is_internal_file(filename):
        # Nothing of the user's code is involved: there is no place worth pointing at.
        return Location(frames=frames if any(not is_internal_file(f.file) for f in frames) else [])
    return Location(file=filename, lineno=max(lineno, 0),
                    source_line=source_line_of(filename, lineno, frame.f_globals), frames=frames)


def is_rewritten_assertion(exc: BaseException) -> bool:
    return isinstance(exc, AssertionError) and all(
        hasattr(exc, name) for name in ("left", "right", "op", "msg"))


class Comparison(Record):
    __slots__ = _fields = ("message", "left", "right", "op", "field_diffs")
    message: str
    left: str
    right: str
    op: str
    field_diffs: list[tuple[str, str, str]]

    def __init__(self, message: str, left: str = "", right: str = "", op: str = "",
                 field_diffs: list[tuple[str, str, str]] | None = None) -> None:
        self.message = message
        self.left = left
        self.right = right
        self.op = op
        self.field_diffs = [] if field_diffs is None else field_diffs


def dataclass_field_diffs(left: object, right: object) -> list[tuple[str, str, str]]:
    """(field, left repr, right repr) for each differing field of two instances of one dataclass."""
    if type(left) is not type(right) or isinstance(left, type):
        return []
    if isinstance(left, Record):  # vornale's own records (marks, params) read as the dataclasses they were
        names = list(left._fields)
    elif hasattr(type(left), "__dataclass_fields__"):
        # The class attribute is what `dataclasses.is_dataclass` reads; asking it first leaves the module
        # unimported until a failure compares two dataclass instances.
        import dataclasses
        names = [f.name for f in dataclasses.fields(left) if f.compare]  # type: ignore[arg-type]
    else:
        return []
    diffs = []
    for name in names:
        lv = getattr(left, name, None)
        rv = getattr(right, name, None)
        try:
            differ = bool(lv != rv)
        except Exception:
            differ = safe_repr(lv) != safe_repr(rv)
        if differ:
            diffs.append((name, safe_repr(lv, OPERAND_REPR_LIMIT), safe_repr(rv, OPERAND_REPR_LIMIT)))
    return diffs


def comparison_of(exc: BaseException, source_line: str) -> Comparison:
    """The message and operands shown for an exception raised by the test body."""
    if is_rewritten_assertion(exc):
        op = exc.op if isinstance(exc.op, str) else safe_str(exc.op)
        left = safe_repr(exc.left, OPERAND_REPR_LIMIT)
        # The value form carries no right operand: its operator is empty.
        right = safe_repr(exc.right, OPERAND_REPR_LIMIT) if op else ""
        msg = exc.msg
        if isinstance(msg, str) and msg == "":
            message = f"assert {left} {op} {right}" if op else f"assert {left}"
        else:
            message = msg if isinstance(msg, str) else safe_str(msg)
        diffs = dataclass_field_diffs(exc.left, exc.right) if op == "==" else []
        return Comparison(message, left, right, op, diffs)
    if isinstance(exc, AssertionError):
        text = safe_str(exc)
        if not text:
            text = source_line if source_line.startswith("assert") else "AssertionError"
        return Comparison(text)
    return Comparison(display_text(exc))


def function_line_range(code: CodeType) -> tuple[int, int]:
    """First and last line of a function, nested definitions included."""
    first = code.co_firstlineno
    return first, max(first, _last_line(code))


def _last_line(code: CodeType) -> int:
    last = max(filter(None, map(_LINE_OF, code.co_lines())), default=0)
    for const in code.co_consts:
        if type(const) is CodeType:  # a nested function, class body or comprehension
            last = max(last, _last_line(const))
    return last


_LINE_OF = itemgetter(2)  # the line of a (start, end, line) entry of `co_lines()`, None for none


def is_inside(path: str, directory: str) -> bool:
    """Whether `path` is `directory` or lies below it, comparing whole components."""
    from pathlib import PurePath

    try:
        return PurePath(os.path.normpath(path)).is_relative_to(os.path.normpath(directory))
    except (TypeError, ValueError):
        return False
