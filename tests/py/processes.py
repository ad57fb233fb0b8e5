"""Processes the stopping tests look for: whether one still runs, and the workers a run left behind."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
from collections.abc import Iterator
from pathlib import Path


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def worker_processes_in(root: Path, living: bool = False) -> list[int]:
    """Worker interpreters whose working directory is `root`; with `living`, not those that have
    ended and wait to be reaped."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if b"vornale._bridge.worker" in cmdline and Path(cwd) == root.resolve() and (not living or alive(int(entry))):
            found.append(int(entry))
    return found


@contextlib.contextmanager
def group_ended(proc: subprocess.Popen) -> Iterator[subprocess.Popen]:
    """Kills the whole process group `proc` leads (started in a group or session of its own) if
    `proc` still runs when the block ends: a test that fails half-way leaves nothing running."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
