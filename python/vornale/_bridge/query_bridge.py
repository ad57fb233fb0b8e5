"""Plain records about fixtures, plugins and test dependencies for `vornale query` and the inspector.

Every record is a dict of str to str: booleans as "true"/"false", lists joined by "," without spaces.
"""

from __future__ import annotations

import os
from typing import Any

from ._registry import FixtureDef


def _bool(value: bool) -> str:
    return "true" if value else "false"


BUILTIN_SOURCE = "vornale (built-in)"


def fixture_source(definition: FixtureDef) -> str:
    if definition.origin == "builtin":
        return BUILTIN_SOURCE
    if definition.origin == "plugin":
        # Not a file of the project: the inspector links it to the plugin of that name.
        return f"<plugin:{definition.plugin or definition.namespace or ''}>"
    # A plain path: the detail card and the inspector open it as a file.
    return definition.file


def register_unseen_homes(registry: Any) -> None:
    """A query does not collect, so the fixture homes that collection would register are found here:
    every `__fixtures__.py`, and every package `__init__.py` that declares fixtures, under the root
    directory (hidden and build directories skipped) that is not registered yet, anchored at its own
    directory, shallowest first. A home that fails to import is left out."""
    from . import importer
    from ._fixture_search import project_dirs

    root = getattr(registry, "root", None)
    if not root or not os.path.isdir(root):
        return
    for directory, files in project_dirs(root):
        for home in (os.path.join(directory, name) for name in ("__init__.py", "__fixtures__.py") if name in files):
            if registry.has_home(home) or (home.endswith("__init__.py") and not _declares_fixtures(home)):
                continue
            try:
                importer.register_module_source_fixtures_for_module(registry=registry, fixture_module_path=home,
                                                                    anchor_package_path=directory)
            except Exception:
                continue


def _declares_fixtures(path: str) -> bool:
    from . import _modload

    try:
        return _modload.declares_fixtures(_modload.read_regular(path))
    except OSError:
        return False


def register_test_modules(test_paths: list[str], session: Any) -> None:
    """Registers what a run would see besides the conftest files: the fixture homes, then the fixtures
    each test module defines for itself (the module is imported). A file that fails to import is left
    out."""
    from . import importer

    register_unseen_homes(session.registry)
    for path in test_paths:
        try:
            importer.ensure_module_registered(session, path)
        except Exception:
            continue


def fixture_entries(registry: Any) -> list[dict[str, str]]:
    register_unseen_homes(registry)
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
    fixtures it uses, and its file, marks and async flag as collected. A file that fails to import is left
    out."""
    from . import importer

    register_unseen_homes(session.registry)
    records: dict[str, list[str]] = {}
    described: dict[str, dict[str, str]] = {}
    for path in test_paths:
        try:
            items, _ = importer.collect_module(path, session, collect_violations=False)
        except Exception as exc:
            errors = getattr(session, "load_errors", None)
            if isinstance(errors, list):
                from .conftest_loader import error_text

                errors.append((path, error_text(exc)))
            continue
        for item in items:
            node_id = f"{path}::{item.fn_name}"
            names = records.setdefault(node_id, [])
            if node_id not in described:
                described[node_id] = {"source": path, "mark": ",".join(item.markers),
                                      "async": _bool(item.is_async)}
            for name, _param in [*item.fixture_deps, *item.fixref_deps]:
                if name not in names:
                    names.append(name)
    return [{"test_node_id": node_id, "fixture_names": ",".join(names), **described[node_id]}
            for node_id, names in records.items()]


def load_errors(session: Any) -> list[dict[str, str]]:
    """The files the session could not import, with their errors: {"path", "error"}, in load order."""
    return [{"path": path, "error": error} for path, error in getattr(session, "load_errors", None) or ()]
