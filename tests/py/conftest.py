"""Shared helpers for the end-to-end tests: run the installed `vornale` on small projects."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

PROJECTS = Path(__file__).parent / "projects"
# Sample projects hold test files for vornale to run, not for this harness to collect.
collect_ignore = ["projects"]
VORNALE = Path(sys.executable).parent / "vornale"
# The harness runs many tests side by side: runs would read each other as load and weigh fewer
# cores than the tests that check their plans expect. The tests of that reading set it themselves.
os.environ.setdefault("VORNALE_BUSY_CORES", "0")

# A harness started in the background of a shell without job control has Ctrl-C ignored, and every
# process it starts would inherit that (a run keeps a stop signal it was started with ignored, as
# under `nohup`): the tests that stop runs with SIGINT need it delivered.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def vornale_env(env: dict[str, str] | None = None) -> dict[str, str]:
    """The environment the command runs in: this one without the harness's own settings."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_", "NO_COLOR"))}
    full_env.pop("CLICOLOR_FORCE", None)
    full_env.update(env or {})
    return full_env


def run_vornale(*args: str, cwd: Path | str, env: dict[str, str] | None = None, timeout: float = 120,
                input: str | None = None) -> subprocess.CompletedProcess[str]:
    """Runs the installed command line and captures both streams as text."""
    return subprocess.run([str(VORNALE), *args], cwd=cwd, env=vornale_env(env), capture_output=True, text=True,
                          timeout=timeout, input=input)


def start_vornale(*args: str, cwd: Path | str, env: dict[str, str] | None = None, **popen) -> subprocess.Popen[str]:
    """Starts the installed command line with both streams piped as text (`popen` may say otherwise)."""
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, **popen}
    return subprocess.Popen([str(VORNALE), *args], cwd=cwd, env=vornale_env(env), **options)


# What a sanitizer build (`make sanitize`) needs in every process it starts: kept when a test gives a
# child interpreter a small environment of its own.
SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def minimal_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """PATH with the system directories only, the sanitizer variables when they are set, then `extra`."""
    env = {"PATH": "/usr/bin:/bin"}
    env.update({k: os.environ[k] for k in SANITIZER_VARIABLES if k in os.environ})
    env.update(extra or {})
    return env


@pytest.fixture
def child_env():
    """`minimal_env`, for test modules below directories that have a conftest.py of their own."""
    return minimal_env


@pytest.fixture
def project(tmp_path: Path):
    """Copies a sample project from tests/py/projects into a temporary directory."""

    def make(name: str) -> Path:
        target = tmp_path / name
        shutil.copytree(PROJECTS / name, target)
        return target

    return make


@pytest.fixture(scope="session")
def cli():
    """`run_vornale`, for test modules below directories that have a conftest.py of their own."""
    return run_vornale


@pytest.fixture
def cli_process():
    """`start_vornale`: the command as a process the test drives itself."""
    return start_vornale
