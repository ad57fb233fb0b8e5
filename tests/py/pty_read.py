"""Reading what a program writes to a pseudo-terminal without ever blocking past a deadline: the
terminal end-to-end tests (the run's screen, the relay, stopping, query's pager) all read this way."""

from __future__ import annotations

import math
import os
import select
import time
from collections.abc import Callable


def read_terminal(controller: int, into: bytearray, seconds: float = math.inf, *,
                  idle: Callable[[], bool] | None = None, poll: float = 0.05) -> bool:
    """Appends to `into` what arrives on the terminal's controlling side for up to `seconds` (with 0,
    only what is there already). `idle`, asked whenever a poll finds nothing, ends the wait early by
    answering True. Returns True once the terminal has closed: end of file, or EIO, which is how Linux
    reports a terminal whose last holder has exited."""
    end = time.monotonic() + seconds
    while True:
        ready, _, _ = select.select([controller], [], [], max(0.0, min(poll, end - time.monotonic())))
        if ready:
            try:
                data = os.read(controller, 65536)
            except OSError:
                return True
            if not data:
                return True
            into += data
            continue
        if time.monotonic() >= end or (idle is not None and idle()):
            return False
