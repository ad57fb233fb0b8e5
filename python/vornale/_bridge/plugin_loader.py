"""Loads plugins named in `[tool.vornale] plugins` and finds their fixture homes.

A plugin is a module; every attribute below is optional:
  vornale_reporters(settings) -> list      reporter objects (test_started, test_completed, finish)
  vornale_activate(settings, cli_values)   deferred activation once command-line values are known;
                                           a list it returns is added to the reporters
  vornale_fixtures_dir                     directory of the plugin's `__fixtures__.py` (default: the
                                           package's directory; a plain module has none by default)
  vornale_namespace                        namespace of its fixtures (default: the module name)
  vornale_autouse: list[str]               its fixtures that every test uses
  vornale_async_backends: dict[str, backend]
  vornale_protocols: list[str]             shown by `vornale query plugins`
  vornale_cli_extension                    command-line options (see `_plugin_config`)
"""

from __future__ import annotations

import dataclasses
import importlib
import json
import os
from typing import Any, Iterator

from ._session import PluginRegistry


@dataclasses.dataclass(frozen=True, slots=True)
class PluginFixtureHome:
    plugin_module: str
    anchor_dir: str
    namespace: str
    autouse: list[str]


def load_plugins(modules: list[str], settings: dict[str, Any]) -> PluginRegistry:
    """Imports each plugin in order and gathers what it provides."""
    registry = PluginRegistry()
    registry.settings = dict(settings or {})
    for name in modules:
        module = importlib.import_module(name)
        registry.modules.append(module)
        own = registry.settings.get(name, {})
        make_reporters = getattr(module, "vornale_reporters", None)
        if make_reporters is not None:
            registry.reporters.extend(_as_list(make_reporters(own), f"{name}.vornale_reporters"))
        backends = getattr(module, "vornale_async_backends", None) or {}
        if not isinstance(backends, dict):
            raise TypeError(f"{name}.vornale_async_backends must be a dict of name to backend")
        registry.async_backends.update(backends)
        protocols = getattr(module, "vornale_protocols", None) or []
        registry.protocols[name] = [str(p) for p in _as_list(protocols, f"{name}.vornale_protocols")]
    return registry


def activate_deferred_plugins(registry: Any, settings_json: str, cli_values_json: str) -> Any:
    """Calls each plugin's `vornale_activate(settings, cli_values)`; both arrive as JSON text."""
    settings = json.loads(settings_json or "{}")
    cli_values = json.loads(cli_values_json or "{}")
    for module in getattr(registry, "modules", ()):
        activate = getattr(module, "vornale_activate", None)
        if activate is None:
            continue
        name = module.__name__
        added = activate(settings.get(name, {}), cli_values.get(name, {}))
        if added is not None:
            registry.reporters.extend(_as_list(added, f"{name}.vornale_activate"))
    return registry


def plugin_fixture_homes(*, activated_modules: list[str], plugin_settings: dict[str, Any]) -> Iterator[PluginFixtureHome]:
    """Plugins that ship a `__fixtures__.py`, in configuration order (others are left out)."""
    for name in activated_modules:
        module = importlib.import_module(name)
        directory = getattr(module, "vornale_fixtures_dir", None)
        if directory is None:
            file = getattr(module, "__file__", None)
            if not file or os.path.basename(file) != "__init__.py":
                continue
            directory = os.path.dirname(file)
        directory = os.path.realpath(os.fspath(directory))
        if not os.path.isfile(os.path.join(directory, "__fixtures__.py")):
            continue
        settings = (plugin_settings or {}).get(name, {})
        namespace = getattr(module, "vornale_namespace", None) or name
        if isinstance(settings, dict) and isinstance(settings.get("namespace"), str):
            namespace = settings["namespace"]
        autouse = [str(n) for n in _as_list(getattr(module, "vornale_autouse", None) or [], f"{name}.vornale_autouse")]
        yield PluginFixtureHome(name, directory, str(namespace), autouse)


def _as_list(value: Any, what: str) -> list[Any]:
    if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
        raise TypeError(f"{what} must be a list, got {type(value).__name__}")
    return list(value)
