"""A report file the user named is written through, not replaced: a link leads to its target
(written whole), a FIFO or a device is written in place, and a directory is refused before any test
runs."""

from __future__ import annotations

import json
import os
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from project_files import write_project

PLANS = [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers")]


REPORT_TESTS = {
    "tests/test_r.py": "import os\n\ndef test_r():\n    open(os.environ['RAN'], 'w').close()\n",
}

REPORTS = [pytest.param("--json", json.loads, id="json"),
           pytest.param("--junit-xml", lambda text: text.startswith("<?xml") or pytest.fail(text), id="junit")]


def link_relative(tmp_path: Path, name: Path) -> Path:
    target = tmp_path / "out" / "report"
    target.parent.mkdir()
    name.symlink_to(os.path.relpath(target, name.parent))
    return target


def link_dangling(tmp_path: Path, name: Path) -> Path:
    target = tmp_path / "report-to-be"
    name.symlink_to(target)
    return target


def link_to_existing(tmp_path: Path, name: Path) -> Path:
    target = tmp_path / "old-report"
    target.write_text("old")
    target.chmod(0o640)
    name.symlink_to(target)
    return target


def link_chain(tmp_path: Path, name: Path) -> Path:
    target = tmp_path / "final"
    middle = tmp_path / "middle"
    middle.symlink_to(target)
    name.symlink_to(middle)
    return target


@pytest.mark.parametrize("option, parse", REPORTS)
@pytest.mark.parametrize("make_link", [link_relative, link_dangling, link_to_existing, link_chain])
def test_a_report_path_that_is_a_link_writes_its_target(tmp_path, cli, option, parse, make_link):
    root = write_project(tmp_path / "p", REPORT_TESTS)
    name = tmp_path / "report-link"
    target = make_link(tmp_path, name)
    mode = stat.S_IMODE(target.stat().st_mode) if target.exists() else None
    r = cli("run", option, str(name), cwd=root, env={"RAN": str(tmp_path / "ran")})
    assert r.returncode == 0, r.stdout + r.stderr
    assert name.is_symlink(), "the link stays a link"
    assert parse(target.read_text())
    if mode is not None:
        assert stat.S_IMODE(target.stat().st_mode) == mode, "the target keeps its permissions"
    assert not [p for p in target.parent.iterdir() if ".tmp" in p.name], "no temporary file is left"


@pytest.mark.parametrize("plan", PLANS)
@pytest.mark.parametrize("option, parse", REPORTS)
def test_a_report_path_that_is_a_fifo_is_written_into_the_pipe(tmp_path, cli, option, parse, plan):
    root = write_project(tmp_path / "p", REPORT_TESTS)
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)
    got: list[bytes] = []

    def read() -> None:
        with open(fifo, "rb") as pipe:
            got.append(pipe.read())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    r = cli("run", *plan, option, str(fifo), cwd=root, env={"RAN": str(tmp_path / "ran")}, timeout=60)
    reader.join(10)
    assert r.returncode == 0, r.stdout + r.stderr
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO is still a FIFO"
    assert got and parse(got[0].decode())


def test_a_fifo_nobody_reads_holds_the_run_only_until_a_stop_signal(tmp_path, cli_process):
    root = write_project(tmp_path / "p", REPORT_TESTS)
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)
    ran = tmp_path / "ran"
    proc = cli_process("run", "--serial", "--json", str(fifo), cwd=root, env={"RAN": str(ran)})
    try:
        deadline = time.monotonic() + 60
        while not ran.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert ran.exists(), "the test ran"
        # Like a shell's `>`, the open waits for a reader...
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(1.5)
        proc.send_signal(signal.SIGTERM)
        # ...and a stop signal ends the wait.
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode != 0
    assert f"failed to write JSON report to {fifo}" in err, err
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_a_report_path_that_is_a_character_device_is_written_in_place(tmp_path, cli):
    root = write_project(tmp_path / "p", REPORT_TESTS)
    device = tmp_path / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs the right to")
    for option in ("--json", "--junit-xml"):
        r = cli("run", option, str(device), cwd=root, env={"RAN": str(tmp_path / "ran")})
        assert r.returncode == 0, r.stdout + r.stderr
        assert stat.S_ISCHR(os.lstat(device).st_mode), "the device node is still a device node"


def to_directory(tmp_path: Path) -> tuple[Path, str]:
    folder = tmp_path / "reports"
    folder.mkdir()
    return folder, "it is a directory"


def link_to_directory(tmp_path: Path) -> tuple[Path, str]:
    folder = tmp_path / "reports"
    folder.mkdir()
    (tmp_path / "link").symlink_to(folder)
    return tmp_path / "link", f"it links to {folder}, a directory"


@pytest.mark.parametrize("option", ["--json", "--junit-xml"])
@pytest.mark.parametrize("make", [to_directory, link_to_directory])
def test_a_report_path_that_is_a_directory_is_refused_before_the_tests_run(tmp_path, cli, option, make):
    root = write_project(tmp_path / "p", REPORT_TESTS)
    path, why = make(tmp_path)
    ran = tmp_path / "ran"
    r = cli("run", option, str(path), cwd=root, env={"RAN": str(ran)})
    assert r.returncode == 4, r.stdout + r.stderr
    assert r.stderr == f"error: {option} cannot write its report to {path}: {why}\n"
    assert not ran.exists(), "no test ran"
    assert path.is_dir() and list(path.iterdir()) == []
