"""What a reader of the Common Test Report Format (CTRF) takes from a JSON report, as rules of this
project: each object's fields from the format's published field list, with their types and allowed
values, and which of them must be there. A field the format does not define is refused, as the
format's readers refuse it.

`problems(doc)` lists every broken rule as "where: what", an empty list for a report readers take.
"""

from __future__ import annotations

import re
import uuid
from datetime import datetime
from typing import Any, Callable

STATUSES = ("passed", "failed", "skipped", "pending", "other")

Check = Callable[[Any, str, list[str]], None]


def _kind(value: Any) -> str:
    return type(value).__name__


def integer(value: Any, where: str, out: list[str]) -> None:
    # JSON's true and false are no numbers, though Python counts them as integers.
    if isinstance(value, bool) or not isinstance(value, int):
        out.append(f"{where}: {value!r} ({_kind(value)}) is not a whole number")


def at_least(low: int) -> Check:
    def check(value: Any, where: str, out: list[str]) -> None:
        integer(value, where, out)
        if isinstance(value, int) and not isinstance(value, bool) and value < low:
            out.append(f"{where}: {value} is below {low}")
    return check


def string(value: Any, where: str, out: list[str]) -> None:
    if not isinstance(value, str):
        out.append(f"{where}: {value!r} ({_kind(value)}) is not a string")


def non_empty_string(value: Any, where: str, out: list[str]) -> None:
    string(value, where, out)
    if value == "":
        out.append(f"{where}: is empty")


def boolean(value: Any, where: str, out: list[str]) -> None:
    if not isinstance(value, bool):
        out.append(f"{where}: {value!r} ({_kind(value)}) is not true or false")


def any_object(value: Any, where: str, out: list[str]) -> None:
    if not isinstance(value, dict):
        out.append(f"{where}: {value!r} ({_kind(value)}) is not an object")


def exactly(wanted: str) -> Check:
    def check(value: Any, where: str, out: list[str]) -> None:
        if value != wanted:
            out.append(f"{where}: {value!r} is not {wanted!r}")
    return check


def one_of(values: tuple[str, ...]) -> Check:
    def check(value: Any, where: str, out: list[str]) -> None:
        if value not in values:
            out.append(f"{where}: {value!r} is not one of {', '.join(values)}")
    return check


def semantic_version(value: Any, where: str, out: list[str]) -> None:
    string(value, where, out)
    if isinstance(value, str) and not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", value):
        out.append(f"{where}: {value!r} is not a version MAJOR.MINOR.PATCH")


def uuid_text(value: Any, where: str, out: list[str]) -> None:
    string(value, where, out)
    if isinstance(value, str):
        try:
            uuid.UUID(value)
        except ValueError:
            out.append(f"{where}: {value!r} is not a UUID")


def date_time(value: Any, where: str, out: list[str]) -> None:
    string(value, where, out)
    if isinstance(value, str):
        try:
            stamp = datetime.fromisoformat(value.replace("Z", "+00:00"))
        except ValueError:
            out.append(f"{where}: {value!r} is not a date and time")
            return
        if "T" not in value.upper() or stamp.tzinfo is None:
            out.append(f"{where}: {value!r} is not a date and time with its offset")


def list_of(item: Check, at_least_one: bool = False) -> Check:
    def check(value: Any, where: str, out: list[str]) -> None:
        if not isinstance(value, list):
            out.append(f"{where}: {value!r} ({_kind(value)}) is not a list")
            return
        if at_least_one and not value:
            out.append(f"{where}: is an empty list")
        for i, element in enumerate(value):
            item(element, f"{where}/{i}", out)
    return check


def record(fields: dict[str, Check], required: tuple[str, ...] = ()) -> Check:
    """An object with the given fields and no other; `required` ones must be there."""
    def check(value: Any, where: str, out: list[str]) -> None:
        if not isinstance(value, dict):
            out.append(f"{where}: {value!r} ({_kind(value)}) is not an object")
            return
        for name in required:
            if name not in value:
                out.append(f"{where}: no field {name!r}")
        for name, field_value in value.items():
            if name not in fields:
                out.append(f"{where}: field {name!r} is not in the format")
            else:
                fields[name](field_value, f"{where}/{name}", out)
    return check


def primitive(value: Any, where: str, out: list[str]) -> None:
    if not isinstance(value, (str, int, float, bool)) or value is None:
        out.append(f"{where}: {value!r} is not a string, number or boolean")


def label_value(value: Any, where: str, out: list[str]) -> None:
    if isinstance(value, list):
        list_of(primitive, at_least_one=True)(value, where, out)
    else:
        primitive(value, where, out)


def labels(value: Any, where: str, out: list[str]) -> None:
    any_object(value, where, out)
    if isinstance(value, dict):
        for name, v in value.items():
            label_value(v, f"{where}/{name}", out)


ATTACHMENT = record({"name": string, "contentType": string, "path": string, "extra": any_object},
                    required=("name", "contentType", "path"))
STEP = record({"name": string, "status": one_of(STATUSES), "extra": any_object}, required=("name", "status"))
RETRY_ATTEMPT = record({
    "attempt": at_least(1), "status": one_of(STATUSES), "duration": integer, "message": string, "trace": string,
    "line": integer, "snippet": string, "stdout": list_of(string), "stderr": list_of(string), "start": integer,
    "stop": integer, "attachments": list_of(ATTACHMENT), "extra": any_object,
}, required=("attempt", "status"))

# One test: times are whole milliseconds (since the Unix epoch for start and stop).
TEST = record({
    "id": uuid_text, "name": non_empty_string, "status": one_of(STATUSES), "duration": integer,
    "start": integer, "stop": integer, "suite": list_of(string, at_least_one=True),
    "message": string, "trace": string, "snippet": string, "ai": string, "line": integer, "rawStatus": string,
    "tags": list_of(string), "labels": labels, "type": string, "filePath": string, "retries": integer,
    "retryAttempts": list_of(RETRY_ATTEMPT), "flaky": boolean, "stdout": list_of(string),
    "stderr": list_of(string), "threadId": string, "browser": string, "device": string, "screenshot": string,
    "attachments": list_of(ATTACHMENT), "parameters": any_object, "steps": list_of(STEP),
    "insights": any_object, "extra": any_object,
}, required=("name", "status", "duration"))

SUMMARY = record({
    **{name: integer for name in ("tests", "passed", "failed", "skipped", "pending", "other", "flaky", "suites",
                                  "start", "stop", "duration")},
    "extra": any_object,
}, required=("tests", "passed", "failed", "skipped", "pending", "other", "start", "stop"))

TOOL = record({"name": non_empty_string, "version": string, "extra": any_object}, required=("name",))

RESULTS = record({"tool": TOOL, "summary": SUMMARY, "tests": list_of(TEST), "environment": any_object,
                  "extra": any_object}, required=("tool", "summary", "tests"))

REPORT = record({
    "reportFormat": exactly("CTRF"), "specVersion": semantic_version, "reportId": uuid_text, "timestamp": date_time,
    "generatedBy": string, "extra": any_object, "results": RESULTS, "insights": any_object, "baseline": any_object,
}, required=("results", "reportFormat", "specVersion"))


def problems(doc: Any) -> list[str]:
    out: list[str] = []
    REPORT(doc, "", out)
    return out
