"""`vornale debug` at a real terminal: quitting the debugger ends the run as Ctrl-C would, the test
neither passed nor skipped."""

from __future__ import annotations

import os
import pty
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from pty_read import read_terminal

VORNALE = Path(sys.executable).parent / "vornale"

TESTS = ("def test_fails():\n    x = 1\n    y = x + 1\n    assert x == y\n\n\n"
         "def test_after():\n    pass\n")


class Debugged:
    """The run on a pseudo-terminal of its own, answered a prompt at a time."""

    def __init__(self, args: list[str], cwd: Path) -> None:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "NO_COLOR", "CLICOLOR"))}
        env.update({"TERM": "xterm", "NO_COLOR": "1"})
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([str(VORNALE), *args], cwd=cwd, env=env, stdin=slave, stdout=slave,
                                     stderr=slave, close_fds=True, start_new_session=True)
        os.close(slave)
        self.shown = bytearray()

    def prompts(self) -> int:
        return self.shown.count(b"(Pdb) ")

    def wait_prompt(self, count: int, seconds: float = 30) -> None:
        deadline = time.monotonic() + seconds
        while self.prompts() < count and time.monotonic() < deadline and self.proc.poll() is None:
            read_terminal(self.master, self.shown, 0.1)
        assert self.prompts() >= count, self.shown.decode("utf-8", "replace")

    def send(self, line: str) -> None:
        os.write(self.master, line.encode() + b"\r")

    def finish(self, seconds: float = 30) -> tuple[int, str]:
        """Reads until the run ends; a run that stops in the debugger again is told to go on, so that it
        ends, and is noted as having gone on."""
        deadline = time.monotonic() + seconds
        prompts = self.prompts()
        went_on = False
        while self.proc.poll() is None and time.monotonic() < deadline:
            read_terminal(self.master, self.shown, 0.1)
            if self.prompts() > prompts:
                prompts = self.prompts()
                went_on = True
                self.send("c")
        read_terminal(self.master, self.shown, 0.3)
        if self.proc.poll() is None:
            self.proc.kill()
        status = self.proc.wait(timeout=10)
        os.close(self.master)
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", self.shown.decode("utf-8", "replace"))
        assert not went_on, "the run went on to another test:\n" + text
        return status, text


@pytest.mark.parametrize("args, answers", [
    (["--always"], ["n", "q"]),  # a step into the test, then quit
    ([], ["q"]),  # quit at the failure
], ids=["always", "post-mortem"])
def test_quitting_the_debugger_ends_the_run_as_interrupted(tmp_path, args, answers):
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_dbg.py").write_text(TESTS)
    run = Debugged(["debug", *args, "tests/test_dbg.py"], tmp_path)
    for count, answer in enumerate(answers, start=1):
        run.wait_prompt(count)
        run.send(answer)
    status, text = run.finish()
    assert status == 2, text
    assert "interrupted (quit from the debugger)" in text, text
    assert "skipped" not in text and "passed" not in text, text
    assert "test_after" not in text, text
