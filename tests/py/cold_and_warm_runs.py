"""Runs of a small project, cold and then warm, read through the JSON report: the end-to-end tests that
no test is passed over compare every test's status in one process and on workers."""

from __future__ import annotations

import json
import textwrap
from pathlib import Path

import pytest

PLANS = [pytest.param(("--serial",), id="serial"), pytest.param(("-n", "2"), id="workers")]


def write_project(root: Path, files: dict[str, str | bytes], config: str = "") -> Path:
    """A project root with `[tool.vornale]` (and `config` under it), then `files`: text dedented, bytes as
    they are (a source in another encoding)."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n" + config)
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(textwrap.dedent(text))
    return root


def run(cli, root: Path, *args: str) -> tuple[int, dict[str, str], str]:
    """(status, {node id below the root: JSON status}, terminal output) of one run."""
    report = root.parent / "report.json"
    report.unlink(missing_ok=True)
    r = cli("run", *args, "--json", str(report), "--color", "never", cwd=root, timeout=120)
    tests = json.loads(report.read_text())["results"]["tests"] if report.exists() else []
    return r.returncode, {t["name"].removeprefix(f"{root}/"): t["status"] for t in tests}, r.stdout + r.stderr


def cold_and_warm(cli, root: Path, *args: str) -> tuple[int, dict[str, str], str]:
    """The run twice, the second with the caches the first wrote; both must agree."""
    cold = run(cli, root, *args)
    warm = run(cli, root, *args)
    assert warm[:2] == cold[:2], (cold, warm)
    return cold
