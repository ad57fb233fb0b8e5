"""Fixture definitions found by reading source, without importing it."""

from __future__ import annotations

import ast
import os

from ._regular_file import read_regular

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterator

# Directories no fixture of the project lives in; hidden ones are skipped as well.
SKIP_DIRS = frozenset({"node_modules", "__pycache__", "build", "dist", "site-packages", "venv"})


def project_dirs(root: str) -> Iterator[tuple[str, list[str]]]:
    """(directory, file names) under `root`, shallowest first, hidden and build directories skipped."""
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if not d.startswith(".") and d not in SKIP_DIRS)
        yield directory, sorted(files)


def defined_fixtures(raw: bytes, *, vornale_only: bool = False) -> list[tuple[str, int]]:
    """(requested name, def line) of every function the source decorates with something called
    `fixture` (`@fixture`, `@vor.fixture(name="x")`); none for source that does not parse. With
    `vornale_only`, pytest's (`@pytest.fixture`), which define nothing here, are left out."""
    if b"fixture" not in raw:
        return []
    try:
        tree = ast.parse(raw)
    except (SyntaxError, ValueError):
        return []
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        for decorator in node.decorator_list:
            call = decorator if isinstance(decorator, ast.Call) else None
            target = call.func if call is not None else decorator
            if not ((isinstance(target, ast.Name) and target.id == "fixture")
                    or (isinstance(target, ast.Attribute) and target.attr == "fixture")):
                continue
            if vornale_only and isinstance(target, ast.Attribute) and isinstance(target.value, ast.Name) \
                    and target.value.id == "pytest":
                continue
            name = node.name
            for keyword in call.keywords if call is not None else ():
                if keyword.arg == "name" and isinstance(keyword.value, ast.Constant) \
                        and isinstance(keyword.value.value, str):
                    name = keyword.value.value
            found.append((name, node.lineno))
            break
    return found


def fixture_places(root: str) -> dict[str, list[str]]:
    """"file:line" of every fixture definition in the Python files under `root`, by requested name."""
    places: dict[str, list[str]] = {}
    if not root or not os.path.isdir(root):
        return places
    for directory, files in project_dirs(root):
        for file in files:
            if not file.endswith(".py"):
                continue
            path = os.path.join(directory, file)
            try:
                raw = read_regular(path)
            except OSError:
                continue
            for name, line in defined_fixtures(raw, vornale_only=True):
                places.setdefault(name, []).append(f"{path}:{line}")
    return places
