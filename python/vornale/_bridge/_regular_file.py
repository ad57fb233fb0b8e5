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
    # Plain descriptor reads: a buffered file object around the descriptor costs more to build than a
    # small source file costs to read, and every test module is read through here.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise not_regular(path)
        # Asked for by the file's size: a read of the whole limit at once sets aside that much memory
        # first (a system call to map it and one to give it back, for every file).
        size = info.st_size
        raw = os.read(fd, min(size, MAX_SOURCE_BYTES) + 1)
        if len(raw) == size <= MAX_SOURCE_BYTES:  # all the size promised, read in one go
            return raw
        # A short read, a file that grew since, or one whose size says nothing (under /proc): read on
        # to its end, or up to the limit.
        chunks = [raw]
        total = len(raw)
        while raw and total <= MAX_SOURCE_BYTES:
            raw = os.read(fd, min(MAX_SOURCE_BYTES + 1 - total, 1 << 20))
            chunks.append(raw)
            total += len(raw)
    finally:
        os.close(fd)
    if total > MAX_SOURCE_BYTES:
        raise OSError(f"{path} is larger than 256 MiB")
    return b"".join(chunks)
