"""Shared helpers for the end-to-end tests: run the installed `vornale` on small projects."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PROJECTS = Path(__file__).parent / "projects"
# Sample projects hold test files for vornale to run, not for this harness to collect.
collect_ignore = ["projects"]
VORNALE = Path(sys.executable).parent / "vornale"


def run_vornale(*args: str, cwd: Path | str, env: dict[str, str] | None = None, timeout: float = 120,
                input: str | None = None) -> subprocess.CompletedProcess[str]:
    """Runs the installed command line and captures both streams as text."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_", "NO_COLOR"))}
    full_env.pop("CLICOLOR_FORCE", None)
    full_env.update(env or {})
    return subprocess.run([str(VORNALE), *args], cwd=cwd, env=full_env, capture_output=True, text=True,
                          timeout=timeout, input=input)


@pytest.fixture
def project(tmp_path: Path):
    """Copies a sample project from tests/py/projects into a temporary directory."""

    def make(name: str) -> Path:
        target = tmp_path / name
        shutil.copytree(PROJECTS / name, target)
        return target

    return make


@pytest.fixture
def cli():
    """`run_vornale`, for test modules below directories that have a conftest.py of their own."""
    return run_vornale
