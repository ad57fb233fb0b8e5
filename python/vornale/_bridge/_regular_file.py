"""Reading a whole file that must be a regular one: the module loader and the fixture search read
source through it, so neither has to import the other."""

from __future__ import annotations

import os
import stat

# Far above any real source file; an endless one stops here instead of filling the memory.
MAX_SOURCE_BYTES = 256 << 20


class NotRegularFile(OSError):
    """A FIFO, device or socket where a file was expected: reading it could block for ever."""


def not_regular(path: str) -> NotRegularFile:
    return NotRegularFile(f"{path} is not a regular file (a FIFO, a device or a socket cannot hold Python source)")


def read_regular(path: str) -> bytes:
    """The whole content of a regular file; never blocks on a FIFO and never reads without end."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb", closefd=True) as handle:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise not_regular(path)
        raw = handle.read(MAX_SOURCE_BYTES + 1)
    if len(raw) > MAX_SOURCE_BYTES:
        raise OSError(f"{path} is larger than 256 MiB")
    return raw
