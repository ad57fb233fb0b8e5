"""The protocol's JSON codec gives exactly what the `json` package gives: the same text, the same value,
the same error."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from vornale._bridge import _wire_json

NESTED = {"outcome": "failed", "node_id": "t.py::test[é-\u2603]", "duration_ms": 0.1 + 0.2,
          "frames": [{"lineno": 2**40, "locals": {"x": "\x00\x1f\"\\"}}], "flags": [True, False, None],
          "empty": {}, "nothing": [], "neg": -0.0, "big": 10**30, "tiny": 5e-324, "emoji": "\U0001f600"}


def _outcome(call, *args, **kwargs):
    try:
        return "ok", call(*args, **kwargs)
    except Exception as exc:
        return type(exc), str(exc), getattr(exc, "__notes__", None)


@pytest.mark.parametrize("value", [
    NESTED, [], {}, 0, 1.5, None, True, "plain text", "\ud800 lone surrogate", {"k": "\udcff"},
    {1: "int key", 2.5: "float key", None: "none key", True: "bool key"},
    {"nan": float("nan")}, [float("inf")], {"set": {1}}, {"obj": object()}, {(1, 2): "tuple key"},
    (1, 2), {"nested": [[[[{"deep": "x"}]]]]},
], ids=lambda value: type(value).__name__)
def test_dumps_compact_is_the_package_s_compact_dumps(value):
    assert _outcome(_wire_json.dumps_compact, value) == _outcome(
        json.dumps, value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def test_a_circular_value_is_refused_as_the_package_refuses_it():
    value: list = []
    value.append(value)
    assert _outcome(_wire_json.dumps_compact, value) == _outcome(
        json.dumps, value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


@pytest.mark.parametrize("text", [
    json.dumps(NESTED), '{"a":1}', "[]", "0", "-1.5e3", '"\\u00e9\\ud83d\\ude00"', "NaN", "-Infinity",
    '{"a":1,"a":2}', "null", " {}", "{} ", "\t[1]\n", "", "{", '{"a":1}x', '{"a":1} {"b":2}', "[1,]",
    "{'a':1}", '"tab\there"', "nul", "01", "[" * 100_000 + "]" * 100_000,
])
def test_loads_is_the_package_s_loads(text):
    got, expected = _outcome(_wire_json.loads, text), _outcome(json.loads, text)
    if got[0] == "ok" and isinstance(got[1], float) and got[1] != got[1]:
        assert expected[0] == "ok" and expected[1] != expected[1]  # NaN is unequal to itself
    else:
        assert got == expected


def test_the_codec_leaves_the_json_package_unimported():
    code = ("import sys\nfrom vornale._bridge import _wire_json\n"
            "_wire_json.loads(_wire_json.dumps_compact({'a': [1, 2.5, None, 'é']}))\n"
            "print('json' in sys.modules, 're' in sys.modules)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["False", "False"]
