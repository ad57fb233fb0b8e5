"""Reading whole source files: by their size, yet complete when the size does not tell."""

from __future__ import annotations

import os

import pytest

from vornale._bridge import _regular_file
from vornale._bridge._regular_file import NotRegularFile, read_regular


@pytest.mark.parametrize("size", [0, 1, 4095, 4096, 70_000])
def test_reads_the_whole_file(tmp_path, size):
    path = tmp_path / "m.py"
    data = bytes(i % 251 for i in range(size))
    path.write_bytes(data)
    assert read_regular(str(path)) == data


def test_a_file_whose_size_says_nothing_is_read_to_its_end():
    # Files under /proc are regular and report no size, yet have content.
    data = read_regular("/proc/self/status")
    assert data.startswith(b"Name:") and data.endswith(b"\n") and len(data) > 100


def test_the_limit_still_holds(tmp_path, monkeypatch):
    monkeypatch.setattr(_regular_file, "MAX_SOURCE_BYTES", 10)
    path = tmp_path / "big.py"
    path.write_bytes(b"x" * 11)
    with pytest.raises(OSError, match="larger than 256 MiB"):
        read_regular(str(path))
    path.write_bytes(b"x" * 10)
    assert read_regular(str(path)) == b"x" * 10


def test_a_fifo_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)
    with pytest.raises(NotRegularFile):
        read_regular(str(fifo))


@pytest.mark.parametrize("told", [0, 1, 999, 1000, 1001, 5000])
def test_the_content_wins_over_the_size_the_file_was_said_to_have(tmp_path, monkeypatch, told):
    # The size is only a hint for the first read: a file that grew or shrank since, or a short read,
    # still gives exactly what the file holds.
    path = tmp_path / "m.py"
    data = bytes(i % 251 for i in range(1000))
    path.write_bytes(data)
    real_fstat = os.fstat

    class Told:
        def __init__(self, info):
            self.st_mode, self.st_size = info.st_mode, told

    monkeypatch.setattr(_regular_file.os, "fstat", lambda fd: Told(real_fstat(fd)))
    assert read_regular(str(path)) == data
