"""The worker's lines: compact UTF-8 JSON, bounded in size, diagnostics within their ranges."""

from __future__ import annotations

import json

import pytest

from vornale._bridge import _protocol
from vornale._bridge._results import Failed, Frame, Passed


def test_lines_are_compact_and_keep_non_ascii_text():
    text = _protocol.encode(Passed(no_message_lines=[3]).to_wire("t.py::tést", 1.0))
    assert text == ('{"outcome":"passed","node_id":"t.py::tést","duration_ms":1.0,"protocol_version":7,'
                    '"no_message_lines":[3]}')


def test_an_oversized_result_is_cut_to_fit_the_reader():
    huge = "x" * (9 * 1024 * 1024)
    result = Failed(message=huge, left=huge[:100], frames=[Frame("f.py", 1, "t", "l", [("a", huge)])])
    line = _protocol.result_line(result, "t.py::test_big", 2.0)
    encoded = _protocol.encode(line).encode()
    assert len(encoded) <= _protocol.MAX_LINE_BYTES
    assert (line["outcome"], line["node_id"], line["left"]) == ("failed", "t.py::test_big", "x" * 100)
    assert line["message"].endswith("... (truncated)")
    assert json.loads(encoded)["frames"][0]["locals"][0][0] == "a"


def test_a_result_that_cannot_be_encoded_becomes_an_error_for_its_test():
    line = _protocol.result_line(Passed(no_message_lines=[object()]), "t.py::test_x", 3.0)
    assert (line["outcome"], line["node_id"], line["duration_ms"]) == ("error", "t.py::test_x", 3.0)
    assert line["message"].startswith("t.py::test_x — could not encode the result: TypeError: ")


@pytest.mark.parametrize(("lineno", "expected"), [(7, 7), (0, 0), (-1, 0), (2**32, 0), (None, 0), ("9", 9)])
def test_diagnostic_line_numbers_stay_in_range(lineno, expected):
    class Entry:
        severity, context, message, file = "warning", "end_task", "m", "f.py"

    entry = Entry()
    entry.lineno = lineno
    assert _protocol.diagnostic_line_from(entry) == {"type": "diagnostic", "severity": "warning",
                                                     "context": "end_task", "message": "m", "file": "f.py",
                                                     "lineno": expected}


class _Passed(Passed):
    __slots__ = ()


@pytest.mark.parametrize(("result", "node_id", "duration_ms", "seal", "short"), [
    (Passed(), "t.py::test_a", 0.0, None, True),
    (Passed(no_message_lines=[3, 17, 2**70]), "t.py::test_b[x-1]", 1234.5678901234567, "abc123", True),
    (Passed(), 't.py::test_c["q\\\\"]', 1e-7, 'se"al\n', True),  # escapes in the id and the seal
    (Passed(), "t.py::test_d", 5e20, "s", True),                  # a time written with an exponent
    (Passed(), "t.py::tést", 1.0, "s", False),                    # text that is not ASCII
    (Passed(), "t.py::test_\udc80", 1.0, "s", False),             # a lone surrogate
    (Passed(), "t.py::test_e", float("nan"), "s", False),
    (Passed(), "t.py::test_f", float("inf"), "s", False),
    (Passed(), "t.py::test_g", 2, "s", False),                    # a time that is not a float
    (Passed(no_message_lines=[True]), "t.py::test_h", 1.0, "s", False),
    (Passed(no_message_lines=(1, 2)), "t.py::test_i", 1.0, "s", False),
    (_Passed(), "t.py::test_j", 1.0, "s", False),
    (Failed(message="m"), "t.py::test_k", 1.0, "s", False),
])
def test_a_plain_pass_written_as_text_is_the_line_encoding_gives(result, node_id, duration_ms, seal, short):
    class Stream:
        def __init__(self) -> None:
            self.text = ""

        def write(self, text: str) -> None:
            self.text += text

        def flush(self) -> None:
            pass

    assert (_protocol._passed_text(result, node_id, duration_ms, seal) is not None) == short
    if duration_ms != duration_ms or duration_ms == float("inf"):
        return  # no line encodes such a time: the worker never measures one
    stream = Stream()
    writer = _protocol.LineWriter(stream)
    writer.seal = seal
    answered = writer.result(result, node_id, duration_ms)
    general = _protocol.result_line(result, node_id, duration_ms)
    if seal is not None:
        general["seal"] = seal
    assert stream.text == _protocol.encode(general) + "\n"
    assert (answered["outcome"], answered["node_id"]) == (general["outcome"], general["node_id"])
