"""Text that is not valid Unicode, shown the one way the core shows it."""

from __future__ import annotations

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


def shown(text: str) -> str:
    """`text` with every code point UTF-8 cannot carry (a lone surrogate) written as a backslash escape:
    the text the core makes of such a str in-process, so that a worker's line shows the same."""
    if text.isascii():
        return text
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


def shown_deep(value: Any) -> Any:
    """The same JSON value with every str (keys included) passed through `shown`."""
    if isinstance(value, str):
        return shown(value)
    if isinstance(value, list):
        return [shown_deep(v) for v in value]
    if isinstance(value, dict):
        return {shown(k) if isinstance(k, str) else k: shown_deep(v) for k, v in value.items()}
    return value
