"""The module records of the timing cache as tests change them: each record carries a checksum of its
key and text, so a record a test rewrites on purpose is sealed again, or the run reads it as damage."""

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
