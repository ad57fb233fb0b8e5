"""The fixture tree printed by `vornale query fixtures --tree`."""

from __future__ import annotations

import fnmatch
import os
from typing import Any

from ._registry import FixtureDef

_BOLD = "\x1b[1m"
_DIM = "\x1b[2m"
_CYAN = "\x1b[36m"
_RESET = "\x1b[0m"


def tree_fixtures_from_registry(registry: Any, *, verbosity: int = 0, pattern: str | None = None,
                                use_color: bool = False) -> str:
    """Fixtures grouped by the file that defines them, outermost anchor first.

    verbosity 0: name, lifetime, type and flags; 1: also the description and what each uses;
    2: also the definition's file and line.
    """
    from .query_bridge import register_unseen_homes

    register_unseen_homes(registry)
    definitions = registry.all_definitions()
    if pattern:
        definitions = [d for d in definitions if fnmatch.fnmatchcase(d.name, pattern)]
        if not definitions:
            return f"error: no fixture matches '{pattern}'"
    if not definitions:
        return "no fixtures registered"

    def paint(text: str, code: str) -> str:
        return f"{code}{text}{_RESET}" if use_color else text

    groups: dict[str, list[FixtureDef]] = {}
    for definition in definitions:
        groups.setdefault(_group_label(definition), []).append(definition)
    lines: list[str] = []
    for label in sorted(groups, key=lambda g: _group_key(groups[g][0])):
        lines.append(paint(label, _BOLD))
        members = sorted(groups[label], key=lambda d: (d.line, d.name))
        for index, definition in enumerate(members):
            last = index == len(members) - 1
            branch = "└── " if last else "├── "
            lines.append(f"{branch}{paint(definition.name, _CYAN)} {_summary(definition)}")
            pad = "    " if last else "│   "
            if verbosity >= 1:
                if definition.description:
                    lines.append(f"{pad}{paint(definition.description, _DIM)}")
                if definition.requests:
                    lines.append(f"{pad}uses: {', '.join(r.name for r in definition.requests)}")
            if verbosity >= 2 and definition.origin != "builtin":
                lines.append(f"{pad}defined at {definition.file}:{definition.line}")
    return "\n".join(lines)


def _summary(definition: FixtureDef) -> str:
    parts = [f"[{definition.lifetime}]"]
    if definition.type_name:
        parts.append(f"-> {definition.type_name}")
    flags = [flag for flag, on in (("autouse", definition.autouse), ("shared", definition.shared),
                                   ("async", definition.is_async)) if on]
    if flags:
        parts.append(f"({', '.join(flags)})")
    return " ".join(parts)


def _group_label(definition: FixtureDef) -> str:
    if definition.origin == "builtin":
        return "built-in"
    if definition.origin == "plugin":
        return f"plugin {definition.namespace or ''} ({definition.home})".replace("  ", " ")
    return definition.home or definition.file


def _group_key(definition: FixtureDef) -> tuple[int, int, str]:
    order = {"builtin": 0, "plugin": 1, "anchored": 2, "module": 3}[definition.origin]
    home = definition.home or ""
    return (order, home.count(os.sep), home)
