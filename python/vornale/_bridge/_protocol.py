"""The worker's side of the line protocol: one compact JSON object per line on the protocol
stream, flushed line by line."""

from __future__ import annotations

import os
import stat
import time

from ._results import PROTOCOL_VERSION, Passed, error_result
from ._text import shown_deep
from ._wire_json import dumps_compact

try:
    from _json import encode_basestring as _quoted
except ImportError:  # an interpreter without the accelerator: every line takes the general way
    _quoted = None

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
        # No character takes more than four bytes: a short text needs no encoding to be measured.
        if len(text) * 4 > MAX_LINE_BYTES and len(text.encode("utf-8", "replace")) > MAX_LINE_BYTES:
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


# A plain pass is written straight as text while its wire form is exactly these members; a member
# added to it takes it the general way until the text below names it too.
_PASS_AS_TEXT = _quoted is not None and Passed._fields == ("no_message_lines",)


_PASS_HEAD = '{"outcome":"passed","node_id":'
_PASS_MIDDLE = f',"protocol_version":{PROTOCOL_VERSION},"no_message_lines":['
# The end of a pass line under the last seal seen: a worker writes every line under one seal.
_sealed_end: tuple[str | None, str | None] = (None, "]}")


def _pass_end(seal: object) -> str | None:
    """`]` and the seal member (when there is one) that close a pass line; None for a seal that only
    the general way writes faithfully."""
    global _sealed_end
    known, end = _sealed_end
    if seal is known:
        return end
    if seal is None:
        end = "]}"
    elif type(seal) is not str or not seal.isascii():
        return None
    else:
        end = f'],"seal":{_quoted(seal)}}}'
    _sealed_end = (seal, end)
    return end


def _passed_text(result: object, node_id: object, duration_ms: object, seal: str | None) -> str | None:
    """The line of a plain pass as text, the very JSON that encoding its wire form gives, at a
    fraction of the cost: most of a run's lines are such. None for any other result, and where
    only the general way is faithful (text that is not ASCII, a time that is no finite number)."""
    if type(result) is not Passed or not _PASS_AS_TEXT or type(node_id) is not str or not node_id.isascii():
        return None
    lines = result.no_message_lines
    if type(lines) is not list:
        return None
    for number in lines:
        if type(number) is not int:
            return None
    if type(duration_ms) is not float or duration_ms - duration_ms != 0.0:  # NaN and the infinities
        return None
    end = _pass_end(seal)
    if end is None:
        return None
    # An ASCII id quotes to ASCII, and so does everything else here.
    text = (f'{_PASS_HEAD}{_quoted(node_id)},"duration_ms":{float.__repr__(duration_ms)}{_PASS_MIDDLE}'
            f'{",".join(map(int.__repr__, lines))}{end}')
    return text if len(text) < MAX_LINE_BYTES else None


class LineWriter:
    """Writes protocol lines to a text stream; each line is flushed as soon as it is written.

    Given the run's results area (`ResultRing`), lines go there instead, without a system call
    each, and the stream only wakes the run (`wake`) when it must see them now: the area outlives
    this process, so a line once written is never lost with it.

    Once the run has given its seal (`seal`), every line carries it: the run takes only sealed
    lines as the worker's own, so a line that code under test writes into the stream (it shares
    the process, and so every descriptor) can never speak for a test."""

    def __init__(self, stream, ring: ResultRing | None = None) -> None:
        self._stream = stream
        self._ring = ring
        # Lines in the shared area the run has not been woken for.
        self._unread = False
        self.seal: str | None = None
        # Result lines written so far.
        self.results = 0
        if ring is not None:
            # A child forked by a test shares the area but not this writer's place in it: it
            # writes to the stream. (A worker has one writer for its life.)
            os.register_at_fork(after_in_child=self._drop_ring)

    def _drop_ring(self) -> None:
        self._ring = None

    def write(self, obj: dict) -> None:
        if self.seal is not None:
            obj = {**obj, "seal": self.seal}
        self._write_text(encode(obj))

    def result(self, result: object, node_id: str, duration_ms: float) -> dict:
        """Writes the test's result line; returns the line, or for a plain pass only its outcome
        and node id (all that its readers here look at)."""
        self.results += 1
        text = _passed_text(result, node_id, duration_ms, self.seal)
        if text is not None:
            ring = self._ring
            if ring is not None:
                ring.put(f"{text}\n".encode("ascii"), self._wake_now)
                self._unread = True
            else:
                self._write_text(text, True)
            return {"outcome": "passed", "node_id": node_id}
        line, text = _encoded_result(result, node_id, duration_ms, self.seal)
        self._write_text(text)
        return line

    def write_now(self, obj: dict) -> None:
        """Writes a line straight to the stream, after every line of the shared area: for a signal
        handler that finds the main thread waiting for the run, never in the middle of a write."""
        if self.seal is not None:
            obj = {**obj, "seal": self.seal}
        self._unread = False
        self._stream.write(encode(obj) + "\n")
        self._stream.flush()

    def _write_text(self, text: str, ascii_only: bool = False) -> None:
        ring = self._ring
        if ring is not None:
            text += "\n"
            ring.put(text.encode("ascii") if ascii_only else text.encode("utf-8", "replace"), self._wake_now)
            self._unread = True
            return
        self._stream.write(text + "\n")
        self._stream.flush()

    def wake(self) -> None:
        """Has the run read every line written so far (an empty line on the stream), if any went
        to the shared area since the last call."""
        if self._unread:
            self._wake_now()

    def _wake_now(self) -> None:
        self._unread = False
        self._stream.write("\n")
        self._stream.flush()

    def ready(self) -> None:
        """Says the worker waits for its first task: a bare line, which every reader of the stream
        passes over, and the run's collection hands files only to workers that have said it."""
        self._wake_now()

    def unshared(self):
        """Writes to the stream alone until `reshare` (for a reader of the stream that knows no
        shared area); returns what `reshare` takes."""
        self.wake()
        ring, self._ring = self._ring, None
        return ring

    def reshare(self, ring) -> None:
        self._ring = ring

    def diagnostic(self, *args, **kwargs) -> None:
        self.write(diagnostic_line(*args, **kwargs))

    def trace(self, level: str, message: str) -> None:
        self.write(trace_line(level, message))


_MAGIC = b"VRNLRING"
_VERSION = 1
_HEAD = 64
_EMPTY, _LINE, _WRAP, _PART = 0, 1, 2, 3


class ResultRing:
    """The worker's side of the results area the run shares with it (see the run's reader for the
    layout): records at 8-byte aligned positions that only grow, each a mark byte written last,
    the payload's length and the payload; a wrap mark where a record does not fit before the end."""

    def __init__(self, area, size: int) -> None:
        self._area = area
        self._data = memoryview(area)[_HEAD:_HEAD + size]
        self._size = size
        self._pos = 0
        # The run's read position as last seen: it only grows, so while it leaves room the area
        # need not be asked again.
        self._seen_read = 0
        # A line longer than this is written in parts, so that a record always fits.
        self._part = size // 2 - 16

    @classmethod
    def open(cls, fd: int) -> ResultRing | None:
        """The run's area under descriptor `fd`, which is then closed (out of the tests' reach); None,
        with `fd` left alone, when it is not one."""
        import mmap

        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            area = mmap.mmap(fd, 0, trackfd=False)
        except (OSError, ValueError, TypeError):
            return None
        size = int.from_bytes(area[12:16], "little")
        if (area[:8] != _MAGIC or int.from_bytes(area[8:12], "little") != _VERSION or size % 8
                or size < 64 or len(area) != _HEAD + size):
            area.close()
            return None
        os.close(fd)
        return cls(area, size)

    def put(self, payload: bytes, wake) -> None:
        if len(payload) <= self._part:
            self._record(payload, _LINE, wake)
            return
        view = memoryview(payload)
        step = self._part
        start = 0
        while len(payload) - start > step:
            self._record(view[start:start + step], _PART, wake)
            start += step
        self._record(view[start:], _LINE, wake)

    def _record(self, chunk, mark: int, wake) -> None:
        length = len(chunk)
        size = 8 + ((length + 7) & ~7)
        at = self._pos % self._size
        room = self._size - at
        self._room_for(size if size <= room else room + size, wake)
        data = self._data
        if size > room:
            data[at] = _WRAP
            self._pos += room
            at = 0
        data[at + 4:at + 8] = length.to_bytes(4, "little")
        data[at + 8:at + 8 + length] = chunk
        data[at] = mark
        self._pos += size
        self._publish()

    def _publish(self) -> None:
        """Sets the position written up to, after the read position: a run that finds less than that
        in the area knows it out of step with this writer (code under test wrote over it) and ends
        this worker, instead of waiting for lines it would never see."""
        self._area[24:32] = self._pos.to_bytes(8, "little")

    def _room_for(self, need: int, wake) -> None:
        if self._pos + need - self._seen_read <= self._size:
            return
        if self._pos + need - self._read_pos() <= self._size:
            return
        # The run reads as fast as it reports: wait for it, reminding it now and then (a run that
        # is gone ends this process through the stream). A place beyond what the area can ever hold
        # is told too: the run gives up on this worker then.
        self._publish()
        pause = 0.0001
        while True:
            wake()
            time.sleep(pause)
            if self._pos + need - self._read_pos() <= self._size:
                return
            pause = min(pause * 2, 0.02)

    def _read_pos(self) -> int:
        self._seen_read = int.from_bytes(self._area[16:24], "little")
        return self._seen_read


__all__ = ["PROTOCOL_VERSION", "LineWriter", "diagnostic_line", "diagnostic_line_from", "encode", "ResultRing",
           "result_line", "trace_line"]
