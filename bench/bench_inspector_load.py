"""When the inspector's Python data (fixtures and their consumers) reaches the screen, beside the time
`vornale query fixtures` takes on the same project: a generated suite of 50,000 tests in 500 files,
one conftest fixture used by every test.

The inspector runs in a pseudo-terminal; its data has arrived when the fixture list is drawn (the instant
tier knows no fixtures). Both are timed from launch, alternately: warm (every cache filled), cold (a
project seen for the first time: the pre-scan cache and the rewritten-code cache removed before each
launch) and with only the rewritten-code cache removed.

Then ten quick refreshes (`r` every 150 ms) while `j`/`k` are pressed every 20 ms, on until the last
refresh's data is in: the longest wait for the screen to answer a key, and the resident memory once
everything settled, beside that after the first load.
"""

from __future__ import annotations

import fcntl
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

VORNALE = Path(sys.executable).parent / "vornale"
FILES, PER_FILE = 500, 100
REPEATS = 5
# The header of the fixture list, which only the Python data fills. The screen is redrawn cell by cell
# (a cell that keeps its character is skipped), so a word is looked for where no earlier word overlaps.
ARRIVED = b"Fixture Gravity"


def make_suite(root: Path) -> None:
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vornale]\nmarkers = ["slow: slow"]\n')
    (root / "tests" / "conftest.py").write_text("import vornale as vor\n\n\n@vor.fixture\ndef db() -> int:\n    return 1\n")
    for f in range(FILES):
        body = "".join(f"\n{'@vor.mark.slow' + chr(10) if t % 10 == 0 else ''}def test_{f}_{t}(db: vor.Fixture[int]):\n"
                       f"    assert db\n" for t in range(PER_FILE))
        (root / "tests" / f"test_m{f:03d}.py").write_text("import vornale as vor\n\n" + body)


def environment() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONDONTWRITEBYTECODE", "NO_COLOR")}
    env["TERM"] = "xterm-256color"
    return env


def query_seconds(root: Path) -> float:
    start = time.perf_counter()
    subprocess.run([str(VORNALE), "query", "fixtures", "--count"], cwd=root, env=environment(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def inspector_seconds(root: Path) -> float:
    """From launch until the fixture list is drawn."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    start = time.perf_counter()
    proc = subprocess.Popen([str(VORNALE), "inspect"], cwd=root, env=environment(), stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    seen = b""
    arrived = None
    deadline = start + 120
    try:
        while arrived is None and time.perf_counter() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(master, 1 << 16)
            except OSError:
                break
            if not chunk:
                break
            seen = seen[-len(ARRIVED):] + chunk
            if ARRIVED in seen:
                arrived = time.perf_counter() - start
        os.write(master, b"q")
        end = time.perf_counter() + 10
        while proc.poll() is None and time.perf_counter() < end:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    os.read(master, 1 << 16)
                except OSError:
                    break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(master)
    if arrived is None:
        raise SystemExit("the inspector never showed the fixture list")
    return arrived


def _drain(master: int, quiet: float) -> None:
    """Reads the terminal until it stays silent for `quiet` seconds."""
    while select.select([master], [], [], quiet)[0]:
        try:
            if not os.read(master, 1 << 16):
                return
        except OSError:
            return


def _resident_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def refreshes(root: Path, count: int = 10) -> tuple[float, float, float]:
    """(resident MB after the first load, after `count` quick refreshes, the longest key answer in s)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    proc = subprocess.Popen([str(VORNALE), "inspect"], cwd=root, env=environment(), stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    try:
        seen, deadline = b"", time.perf_counter() + 120
        while ARRIVED not in seen and time.perf_counter() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                seen = seen[-len(ARRIVED):] + os.read(master, 1 << 16)
        _drain(master, 2.0)
        one = _resident_mb(proc.pid)
        longest, keys = 0.0, 0
        end = None
        next_refresh, refreshed = time.perf_counter(), 0
        while end is None or time.perf_counter() < end:
            if refreshed < count and time.perf_counter() >= next_refresh:
                os.write(master, b"r")
                refreshed += 1
                next_refresh += 0.15
                if refreshed == count:
                    end = time.perf_counter() + 3.0  # the last data in, with room to spare
            _drain(master, 0.0)
            sent = time.perf_counter()
            os.write(master, b"jk"[keys % 2:keys % 2 + 1])
            keys += 1
            select.select([master], [], [], 10)
            longest = max(longest, time.perf_counter() - sent)
            time.sleep(0.02)
        _drain(master, 3.0)
        return one, _resident_mb(proc.pid), longest
    finally:
        try:
            os.write(master, b"q")
            _drain(master, 1.0)
        except OSError:
            pass
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(master)


def drop_code_cache(root: Path) -> None:
    shutil.rmtree(root / "tests" / "__pycache__", ignore_errors=True)


def drop_caches(root: Path) -> None:
    drop_code_cache(root)
    shutil.rmtree(root / ".vornale_cache", ignore_errors=True)


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "suite"
        make_suite(root)
        query_seconds(root)  # fills the rewritten-code cache
        inspector_seconds(root)  # and the pre-scan cache
        print(f"{FILES * PER_FILE:,} tests in {FILES} files, one fixture used by all; medians of {REPEATS}")
        print(f"{'':10} {'inspector data':>15} {'query fixtures':>15} {'ratio':>7}")
        for label, before in (("warm", lambda: None), ("cold", lambda: drop_caches(root)),
                              ("new code", lambda: drop_code_cache(root))):
            inspector, query = [], []
            for _ in range(REPEATS):
                before()
                inspector.append(inspector_seconds(root))
                before()
                query.append(query_seconds(root))
            i, q = statistics.median(inspector), statistics.median(query)
            print(f"{label:10} {i:14.3f}s {q:14.3f}s {i / q:7.2f}", flush=True)
        query_seconds(root)
        inspector_seconds(root)  # every cache filled again
        one, after, longest = refreshes(root)
        print(f"ten quick refreshes: {after:.0f} MB resident after them, {one:.0f} MB after one load; "
              f"the screen answered every key within {longest * 1000:.0f} ms", flush=True)


if __name__ == "__main__":
    main()
