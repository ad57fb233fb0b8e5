"""Result objects of the executor, in the shapes the core reads them (by attribute) and the
worker writes them (as one JSON object per line).

Types are exact on purpose: texts are `str`, line numbers non-negative `int`, pairs and triples
real tuples, because the core refuses anything else.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import ClassVar

PROTOCOL_VERSION = 7


@dataclass(slots=True)
class Frame:
    file: str
    lineno: int
    name: str
    line: str
    locals: list[tuple[str, str]] = field(default_factory=list)

    def to_wire(self) -> dict:
        return {"file": self.file, "lineno": self.lineno, "name": self.name, "line": self.line,
                "locals": [[name, value] for name, value in self.locals]}


@dataclass(slots=True)
class _Result:
    status: ClassVar[str] = ""

    def _members(self) -> dict:
        return {}

    def to_wire(self, node_id: str, duration_ms: float) -> dict:
        line = {"outcome": self.status, "node_id": node_id, "duration_ms": float(duration_ms),
                "protocol_version": PROTOCOL_VERSION}
        line.update(self._members())
        return line


@dataclass(slots=True)
class Passed(_Result):
    status: ClassVar[str] = "passed"
    no_message_lines: list[int] = field(default_factory=list)

    def _members(self) -> dict:
        return {"no_message_lines": list(self.no_message_lines)}


@dataclass(slots=True)
class Warned(_Result):
    status: ClassVar[str] = "warned"
    message: str = ""
    no_message_lines: list[int] = field(default_factory=list)

    def _members(self) -> dict:
        return {"message": self.message, "no_message_lines": list(self.no_message_lines)}


@dataclass(slots=True)
class Failed(_Result):
    status: ClassVar[str] = "failed"
    message: str = ""
    file: str = ""
    lineno: int = 0
    source_line: str = ""
    left: str = ""
    right: str = ""
    op: str = ""
    frames: list[Frame] = field(default_factory=list)
    field_diffs: list[tuple[str, str, str]] = field(default_factory=list)

    def _members(self) -> dict:
        return {"message": self.message, "file": self.file, "lineno": self.lineno,
                "source_line": self.source_line, "frames": [f.to_wire() for f in self.frames],
                "left": self.left, "right": self.right, "op": self.op,
                "field_diffs": [list(d) for d in self.field_diffs]}


@dataclass(slots=True)
class Errored(_Result):
    status: ClassVar[str] = "error"
    message: str = ""
    file: str = ""
    lineno: int = 0
    source_line: str = ""
    frames: list[Frame] = field(default_factory=list)

    def _members(self) -> dict:
        return {"message": self.message, "file": self.file, "lineno": self.lineno,
                "source_line": self.source_line, "frames": [f.to_wire() for f in self.frames]}


@dataclass(slots=True)
class Skipped(_Result):
    status: ClassVar[str] = "skipped"
    message: str = ""

    def _members(self) -> dict:
        return {"message": self.message}


@dataclass(slots=True)
class XFailed(_Result):
    status: ClassVar[str] = "xfailed"
    message: str = ""

    def _members(self) -> dict:
        return {"message": self.message}


@dataclass(slots=True)
class XPassed(_Result):
    status: ClassVar[str] = "xpassed"
    strict: bool = False

    def _members(self) -> dict:
        return {"strict": bool(self.strict)}


@dataclass(slots=True)
class TimedOut(_Result):
    status: ClassVar[str] = "timeout"
    message: str = ""

    def _members(self) -> dict:
        return {"message": self.message}


def error_result(message: str) -> Errored:
    """An error that points nowhere: no file, no line, no frames."""
    return Errored(message=message)
