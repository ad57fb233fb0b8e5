"""JSON for protocol lines through CPython's own C codec, the one the `json` package runs as well.

Importing the package compiles its regular expressions (with `re`, `enum`, `functools` and
`collections` behind them) at every worker start, for pure-Python fallbacks a protocol line never
needs. Whatever the C codec does not take as it is (an error, surrounding whitespace, an interpreter
without it) goes to the `json` package itself, so values and errors are always exactly its own.
"""

from __future__ import annotations

try:
    from _json import encode_basestring, make_encoder, make_scanner
except ImportError:  # an interpreter without the accelerator: the package's own fallbacks
    make_scanner = None


class _Decoding:
    """What the C scanner reads from its decoder: `json.JSONDecoder()` with every default."""

    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__
    memo: dict = {}


def _not_encodable(value: object) -> object:
    raise TypeError  # only tells the fast path to hand over: the package raises the real error


try:
    _scan = make_scanner(_Decoding()) if make_scanner is not None else None
except (TypeError, AttributeError):  # a codec whose interface changed: the package knows it
    _scan = None


def loads(text: str) -> object:
    """`json.loads(text)`."""
    if _scan is not None:
        try:
            value, end = _scan(text, 0)
        except (StopIteration, ValueError, RecursionError):
            pass
        else:
            if end == len(text):
                return value
    import json

    return json.loads(text)


def dumps_compact(value: object) -> str:
    """`json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)`."""
    if make_scanner is not None and not isinstance(value, str):
        try:
            # A fresh circular-reference memo per call, as the package makes one.
            encode = make_encoder({}, _not_encodable, encode_basestring, None, ":", ",", False, False, False)
            return "".join(encode(value, 0))
        except Exception:
            pass
    import json

    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
