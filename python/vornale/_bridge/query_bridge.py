"""Plain records about fixtures, plugins and test dependencies for `vornale query` and the inspector.

Every record is a dict of str to str: booleans as "true"/"false", lists joined by "," without spaces.
"""

from __future__ import annotations

from typing import Any

from ._registry import FixtureDef


def _bool(value: bool) -> str:
    return "true" if value else "false"


def fixture_source(definition: FixtureDef) -> str:
    if definition.origin == "builtin":
        return "vornale (built-in)"
    # A plain path: the detail card and the inspector open it as a file.
    return definition.file


def fixture_entries(registry: Any) -> list[dict[str, str]]:
    entries = []
    for definition in registry.all_definitions():
        entries.append({
            "name": definition.name,
            "source": fixture_source(definition),
            "description": definition.description,
            "shared": _bool(definition.shared),
            "autouse": _bool(definition.autouse),
            "async": _bool(definition.is_async),
            "uses": ",".join(r.name for r in definition.requests),
            "scope": definition.lifetime,
            "type": definition.type_name or "fixture",
        })
    return entries


def plugin_entries(plugin_registry: Any) -> list[dict[str, str]]:
    protocols = getattr(plugin_registry, "protocols", {}) or {}
    return [{"name": module.__name__, "protocol": ",".join(protocols.get(module.__name__, ()))}
            for module in getattr(plugin_registry, "modules", ())]


def test_fixture_deps(test_paths: list[str], session: Any) -> list[dict[str, str]]:
    """One record per test function (parameter ids cut, so every case counts for its function) with the
    fixtures it uses. A file that fails to import is left out."""
    from . import importer

    records: dict[str, list[str]] = {}
    for path in test_paths:
        try:
            items, _ = importer.collect_module(path, session, collect_violations=False)
        except Exception:
            continue
        for item in items:
            names = records.setdefault(f"{path}::{item.fn_name}", [])
            for name, _param in [*item.fixture_deps, *item.fixref_deps]:
                if name not in names:
                    names.append(name)
    return [{"test_node_id": node_id, "fixture_names": ",".join(names)} for node_id, names in records.items()]
