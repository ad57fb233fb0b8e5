"""The run's cache records as tests write them: the module records of the timing cache, each sealed by
a checksum of its key and text (a record a test rewrites on purpose is sealed again, or the run reads
it as damage), and the MessagePack of the pre-scan cache."""

from __future__ import annotations

import json
import zlib


def _compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sealed_text(cache: dict) -> str:
    """The document with every module record (re)sealed, records in the compact form the run writes."""
    modules = {}
    for key, record in cache.get("modules", {}).items():
        record = {k: v for k, v in record.items() if k != "sum"}
        body = _compact(record)[:-1]
        record["sum"] = f"{zlib.crc32(body.encode(), zlib.crc32(b'\0', zlib.crc32(key.encode()))):08x}"
        modules[key] = record
    return _compact({**cache, "modules": modules})


def msgpack(value) -> bytes:
    """MessagePack of the few kinds the pre-scan cache holds (arrays, texts, unsigned, nil, bool)."""
    if value is None:
        return b"\xc0"
    if isinstance(value, bool):
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, int):
        return b"\xcf" + value.to_bytes(8, "big")
    if isinstance(value, str):
        data = value.encode()
        return b"\xdb" + len(data).to_bytes(4, "big") + data
    return b"\xdd" + len(value).to_bytes(4, "big") + b"".join(msgpack(v) for v in value)
