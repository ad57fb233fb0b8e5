"""Small projects written out for the end-to-end tests."""

from __future__ import annotations

from pathlib import Path


def write_files(root: Path, files: dict[str, str]) -> Path:
    """Writes each file (its folders made as needed) under `root`."""
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def write_project(root: Path, files: dict[str, str]) -> Path:
    """A project root: a minimal pyproject.toml (no vornale settings), then `files`."""
    root.mkdir(parents=True, exist_ok=True)
    return write_files(root, {"pyproject.toml": "[project]\nname = 'p'\n", **files})
