"""A command in a detached tmux server of its own, driven by keys and read back as screen text: the
terminal end-to-end tests (the inspector, the shells' completions) type into it as a person would."""

from __future__ import annotations

import subprocess
import time
import uuid
from pathlib import Path


class TmuxPane:
    def __init__(self, name: str, cwd: Path, command: list[str], width: int, height: int) -> None:
        self.socket = f"vornale-{name}-{uuid.uuid4().hex[:8]}"
        self._tmux("-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y", str(height), "-c", str(cwd),
                   *command)

    def _tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, check=True).stdout

    def keys(self, *keys: str) -> None:
        self._tmux("send-keys", "-t", "0", *keys)

    def screen(self) -> str:
        return self._tmux("capture-pane", "-p", "-t", "0")

    def wait_until(self, check, what: str, timeout: float = 20) -> str:
        """Waits until `check(screen)` holds: keys typed in a row may show screens in between."""
        deadline = time.monotonic() + timeout
        shown = self.screen()
        while not check(shown):
            if time.monotonic() >= deadline:
                raise AssertionError(f"{what} never appeared; screen was:\n{shown}")
            time.sleep(0.05)
            shown = self.screen()
        return shown

    def wait_for(self, text: str, timeout: float = 20) -> str:
        return self.wait_until(lambda shown: text in shown, repr(text), timeout)

    def close(self) -> None:
        path = subprocess.run(["tmux", "-L", self.socket, "display-message", "-p", "#{socket_path}"],
                              capture_output=True, text=True).stdout.strip()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        if path:
            Path(path).unlink(missing_ok=True)
