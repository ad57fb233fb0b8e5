"""The worker's writer of the shared results area, against a reader that follows the area's layout:
it zeroes what it took and only then moves its read position on, and sometimes lags behind. The writer
must never write over a record the reader has not taken, however far behind the reader is."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from vornale._bridge._protocol import ResultRing

HEAD = 64
LINE, WRAP, PART = 1, 2, 3


class LaggingReader:
    """Takes the records written so far, but only on every `lag`-th wake-up."""

    def __init__(self, area, size: int, lag: int) -> None:
        self.area, self.size, self.lag = area, size, lag
        self.pos = 0
        self.wakes = 0
        self.partial = b""
        self.lines: list[bytes] = []

    def wake(self) -> None:
        self.wakes += 1
        if self.wakes % self.lag == 0:
            self.take()

    def take(self) -> None:
        data = memoryview(self.area)[HEAD:HEAD + self.size]
        while True:
            at = self.pos % self.size
            mark = data[at]
            if mark == 0:
                break
            if mark == WRAP:
                data[at:self.size] = bytes(self.size - at)
                self.pos += self.size - at
                continue
            assert mark in (LINE, PART), f"unknown mark {mark} at {self.pos}"
            length = int.from_bytes(data[at + 4:at + 8], "little")
            assert length <= self.size - at - 8, "record runs past the end of the area"
            self.partial += bytes(data[at + 8:at + 8 + length])
            step = 8 + ((length + 7) & ~7)
            data[at:at + step] = bytes(step)
            self.pos += step
            if mark == LINE:
                self.lines.append(self.partial)
                self.partial = b""
        data.release()
        self.area[16:24] = self.pos.to_bytes(8, "little")


def open_area(tmp_path: Path, size: int) -> tuple[ResultRing, object]:
    path = tmp_path / "area"
    head = b"VRNLRING" + (1).to_bytes(4, "little") + size.to_bytes(4, "little")
    path.write_bytes(head + bytes(HEAD - len(head)) + bytes(size))
    fd = os.open(path, os.O_RDWR)
    ring = ResultRing.open(fd)
    assert ring is not None
    import mmap

    with open(path, "r+b") as f:
        view = mmap.mmap(f.fileno(), 0)
    return ring, view


@pytest.mark.parametrize(("size", "lag", "lengths"), [
    (64, 1, [5, 9, 17, 1, 23, 8, 7] * 20),       # small records, wrapping often, reader keeping up
    (64, 3, [5, 9, 17, 1, 23, 8, 7] * 20),       # the writer waits for a lagging reader
    (128, 2, [3, 200, 40, 1, 130, 63, 64] * 5),  # lines longer than a record, written in parts
    (1024, 4, list(range(1, 300))),              # a larger area, read rarely
])
def test_every_line_comes_out_whole_and_in_order(tmp_path: Path, size: int, lag: int,
                                                 lengths: list[int]) -> None:
    ring, area = open_area(tmp_path, size)
    reader = LaggingReader(area, size, lag)
    sent = [(f"{i}:" + "x" * n + "\n").encode() for i, n in enumerate(lengths)]
    for line in sent:
        ring.put(line, reader.wake)
    reader.take()
    assert reader.lines == sent
    assert reader.partial == b""
