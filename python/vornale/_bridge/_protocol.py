"""The worker's side of the line protocol: one compact JSON object per line on the protocol
stream, flushed line by line."""

from __future__ import annotations

from ._results import PROTOCOL_VERSION, error_result
from ._text import shown_deep
from ._wire_json import dumps_compact

TRACE_MODULE = "vornale._bridge.worker"
_U32_MAX = 2**32 - 1


def encode(obj: dict) -> str:
    line = dumps_compact(obj)
    if line.isascii():
        return line
    try:
        line.encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate (a message built from a bytes path, say) is written as the core shows it
        # in-process, never lost to the stream's replacement character.
        line = dumps_compact(shown_deep(obj))
    return line


def _text(value: object) -> str:
    if isinstance(value, str):
        return value
    if value is None:
        return ""
    try:
        return str(value)
    except Exception:
        return "<str() failed>"


def _line_number(value: object) -> int:
    try:
        number = int(value)
    except (TypeError, ValueError, OverflowError):
        return 0
    return number if 0 <= number <= _U32_MAX else 0


def diagnostic_line(severity: object, context: object, message: object, file: object = "",
                    lineno: object = 0) -> dict:
    return _within_bounds({"type": "diagnostic", "severity": _text(severity), "context": _text(context),
                           "message": _text(message), "file": _text(file), "lineno": _line_number(lineno)})


def diagnostic_line_from(entry: object) -> dict:
    """A diagnostic line from a session diagnostic object (severity, context, message, file, lineno)."""
    return diagnostic_line(getattr(entry, "severity", "warning"), getattr(entry, "context", ""),
                           getattr(entry, "message", ""), getattr(entry, "file", ""),
                           getattr(entry, "lineno", 0))


def trace_line(level: str, message: str) -> dict:
    return _within_bounds({"type": "trace", "level": level, "module": TRACE_MODULE, "message": _text(message)})


# The reading side cuts lines at 10 MiB, which would turn an oversized answer into no answer at all.
MAX_LINE_BYTES = 8 * 1024 * 1024
_TEXT_CAP = 256 * 1024


def _shrunk(value):
    """The same JSON value with every long string cut, to bring an oversized line within bounds."""
    if isinstance(value, str):
        return value if len(value) <= _TEXT_CAP else value[:_TEXT_CAP] + "... (truncated)"
    if isinstance(value, list):
        return [_shrunk(v) for v in value]
    if isinstance(value, dict):
        return {k: _shrunk(v) for k, v in value.items()}
    return value


def _within_bounds(line: dict) -> dict:
    """A diagnostic or trace line the reading side would cut, and so lose, arrives shortened instead."""
    if sum(len(v) for v in line.values() if isinstance(v, str)) * 6 < MAX_LINE_BYTES - 1024:
        return line  # no character takes more than six bytes ("\u0001"): short enough without encoding
    if len(encode(line).encode("utf-8", "replace")) > MAX_LINE_BYTES:
        return _shrunk(line)
    return line


def result_line(result: object, node_id: str, duration_ms: float) -> dict:
    """The result line of one test; a result that cannot be written becomes an error line, so
    that every test still gets exactly one answer."""
    return _encoded_result(result, node_id, duration_ms)[0]


def _encoded_result(result: object, node_id: str, duration_ms: float, seal: str | None = None) -> tuple[dict, str]:
    """`result_line` with the text it was measured by, so that writing it encodes nothing again."""
    try:
        line = result.to_wire(node_id, duration_ms)
        if seal is not None:
            line["seal"] = seal
        text = encode(line)
        if len(text.encode("utf-8", "replace")) > MAX_LINE_BYTES:
            line = _shrunk(line)
            line["node_id"] = node_id
            text = encode(line)
            if len(text.encode("utf-8", "replace")) > MAX_LINE_BYTES:
                line = error_result(f"{node_id} — the result was too large to report").to_wire(
                    node_id, duration_ms)
                if seal is not None:
                    line["seal"] = seal
                text = encode(line)
        return line, text
    except Exception as exc:
        line = error_result(f"{node_id} — could not encode the result: {type(exc).__qualname__}: {exc}"
                            ).to_wire(node_id, duration_ms)
        if seal is not None:
            line["seal"] = seal
        return line, encode(line)


class LineWriter:
    """Writes protocol lines to a text stream; each line is flushed as soon as it is written.

    Once the run has given its seal (`seal`), every line carries it: the run takes only sealed
    lines as the worker's own, so a line that code under test writes into the stream (it shares
    the process, and so every descriptor) can never speak for a test."""

    def __init__(self, stream) -> None:
        self._stream = stream
        self.seal: str | None = None

    def write(self, obj: dict) -> None:
        if self.seal is not None:
            obj = {**obj, "seal": self.seal}
        self._write_text(encode(obj))

    def result(self, result: object, node_id: str, duration_ms: float) -> dict:
        line, text = _encoded_result(result, node_id, duration_ms, self.seal)
        self._write_text(text)
        return line

    def _write_text(self, text: str) -> None:
        self._stream.write(text + "\n")
        self._stream.flush()

    def diagnostic(self, *args, **kwargs) -> None:
        self.write(diagnostic_line(*args, **kwargs))

    def trace(self, level: str, message: str) -> None:
        self.write(trace_line(level, message))


__all__ = ["PROTOCOL_VERSION", "LineWriter", "diagnostic_line", "diagnostic_line_from", "encode",
           "result_line", "trace_line"]
