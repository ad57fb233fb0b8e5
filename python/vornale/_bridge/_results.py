"""Result objects of the executor, in the shapes the core reads them (by attribute) and the
worker writes them (as one JSON object per line).

Types are exact on purpose: texts are `str`, line numbers non-negative `int`, pairs and triples
real tuples, because the core refuses anything else.
"""

from __future__ import annotations

from .._record import Record

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import ClassVar

PROTOCOL_VERSION = 7


class Frame(Record):
    __slots__ = _fields = ("file", "lineno", "name", "line", "locals")
    file: str
    lineno: int
    name: str
    line: str
    locals: list[tuple[str, str]]

    def __init__(self, file: str, lineno: int, name: str, line: str,
                 locals: list[tuple[str, str]] | None = None) -> None:
        self.file = file
        self.lineno = lineno
        self.name = name
        self.line = line
        self.locals = [] if locals is None else locals

    def to_wire(self) -> dict:
        return {"file": self.file, "lineno": self.lineno, "name": self.name, "line": self.line,
                "locals": [[name, value] for name, value in self.locals]}


# How a member of a result is written on the wire, where it is not written as it is; every result
# class names its members in `_fields`, in the order its line lists them. The in-process reader takes
# the same members by attribute, so a new member is a new field of its classes and, for a new type,
# a line here.
_WIRE_FORMS = {
    "frames": lambda frames: [f.to_wire() for f in frames],
    "field_diffs": lambda diffs: [list(d) for d in diffs],
    "no_message_lines": list,
    "strict": bool,
}


class _Result(Record):
    __slots__ = _fields = ()
    status: ClassVar[str] = ""

    def _members(self) -> dict:
        members = {}
        for name in self._fields:
            value = getattr(self, name)
            form = _WIRE_FORMS.get(name)
            members[name] = value if form is None else form(value)
        return members


    def to_wire(self, node_id: str, duration_ms: float) -> dict:
        line = {"outcome": self.status, "node_id": node_id, "duration_ms": float(duration_ms),
                "protocol_version": PROTOCOL_VERSION}
        line.update(self._members())
        return line


class Passed(_Result):
    __slots__ = _fields = ("no_message_lines",)
    status: ClassVar[str] = "passed"
    no_message_lines: list[int]

    def __init__(self, no_message_lines: list[int] | None = None) -> None:
        self.no_message_lines = [] if no_message_lines is None else no_message_lines



class Warned(_Result):
    __slots__ = _fields = ("message", "no_message_lines")
    status: ClassVar[str] = "warned"
    message: str
    no_message_lines: list[int]

    def __init__(self, message: str = "", no_message_lines: list[int] | None = None) -> None:
        self.message = message
        self.no_message_lines = [] if no_message_lines is None else no_message_lines



class Failed(_Result):
    __slots__ = _fields = (
        "message", "file", "lineno", "source_line", "frames", "left", "right", "op", "field_diffs",
    )
    status: ClassVar[str] = "failed"
    message: str
    file: str
    lineno: int
    source_line: str
    left: str
    right: str
    op: str
    frames: list[Frame]
    field_diffs: list[tuple[str, str, str]]

    def __init__(self, message: str = "", file: str = "", lineno: int = 0, source_line: str = "", left: str = "",
                 right: str = "", op: str = "", frames: list[Frame] | None = None,
                 field_diffs: list[tuple[str, str, str]] | None = None) -> None:
        self.message = message
        self.file = file
        self.lineno = lineno
        self.source_line = source_line
        self.left = left
        self.right = right
        self.op = op
        self.frames = [] if frames is None else frames
        self.field_diffs = [] if field_diffs is None else field_diffs



class Errored(_Result):
    __slots__ = _fields = ("message", "file", "lineno", "source_line", "frames")
    status: ClassVar[str] = "error"
    message: str
    file: str
    lineno: int
    source_line: str
    frames: list[Frame]

    def __init__(self, message: str = "", file: str = "", lineno: int = 0, source_line: str = "",
                 frames: list[Frame] | None = None) -> None:
        self.message = message
        self.file = file
        self.lineno = lineno
        self.source_line = source_line
        self.frames = [] if frames is None else frames



class Skipped(_Result):
    __slots__ = _fields = ("message",)
    status: ClassVar[str] = "skipped"
    message: str

    def __init__(self, message: str = "") -> None:
        self.message = message



class XFailed(_Result):
    __slots__ = _fields = ("message",)
    status: ClassVar[str] = "xfailed"
    message: str

    def __init__(self, message: str = "") -> None:
        self.message = message



class XPassed(_Result):
    __slots__ = _fields = ("strict",)
    status: ClassVar[str] = "xpassed"
    strict: bool

    def __init__(self, strict: bool = False) -> None:
        self.strict = strict



class TimedOut(_Result):
    __slots__ = _fields = ("message",)
    status: ClassVar[str] = "timeout"
    message: str

    def __init__(self, message: str = "") -> None:
        self.message = message



def error_result(message: str) -> Errored:
    """An error that points nowhere: no file, no line, no frames."""
    return Errored(message=message)
