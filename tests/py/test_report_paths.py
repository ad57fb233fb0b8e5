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


def check_refused_before_the_tests_run(tmp_path: Path, cli, option: str, make) -> Path:
    """Runs with the report `option` at the path `make` gives: the run stops with status 4 and the
    reason `make` gives before any test runs. Returns that path."""
    root = write_project(tmp_path / "p", REPORT_TESTS)
    path, why = make(tmp_path)
    ran = tmp_path / "ran"
    r = cli("run", option, str(path), cwd=root, env={"RAN": str(ran)})
    assert r.returncode == 4, r.stdout + r.stderr
    assert r.stderr == f"error: {option} cannot write its report to {path}: {why}\n"
    assert not ran.exists(), "no test ran"
    return path


def link_to_directory(tmp_path: Path) -> tuple[Path, str]:
    folder = tmp_path / "reports"
    folder.mkdir()
    (tmp_path / "link").symlink_to(folder)
    return tmp_path / "link", f"it links to {folder}, a directory"


@pytest.mark.parametrize("option", ["--json", "--junit-xml"])
@pytest.mark.parametrize("make", [to_directory, link_to_directory])
def test_a_report_path_that_is_a_directory_is_refused_before_the_tests_run(tmp_path, cli, option, make):
    path = check_refused_before_the_tests_run(tmp_path, cli, option, make)
    assert path.is_dir() and list(path.iterdir()) == []


@pytest.mark.parametrize("plan", PLANS)
def test_report_folders_not_yet_made_are_made(tmp_path, cli, plan):
    root = write_project(tmp_path / "p", REPORT_TESTS)
    r = cli("run", *plan, "--junit-xml", "reports/junit.xml", "--json", "out/ci/r.json", cwd=root,
            env={"RAN": str(tmp_path / "ran")})
    assert r.returncode == 0, r.stdout + r.stderr
    assert (root / "reports" / "junit.xml").read_text().startswith("<?xml")
    assert json.loads((root / "out" / "ci" / "r.json").read_text())["results"]["summary"]["passed"] == 1


def under_a_file(tmp_path: Path) -> tuple[Path, str]:
    (tmp_path / "plain").write_text("x")
    return tmp_path / "plain" / "ci" / "r.out", f"{tmp_path / 'plain'} is not a folder"


def under_a_locked_folder(tmp_path: Path) -> tuple[Path, str]:
    if os.geteuid() == 0:
        pytest.skip("a folder's permissions do not hold back root")
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    return locked / "ci" / "r.out", f"cannot make the folder {locked / 'ci'}: Permission denied"


@pytest.mark.parametrize("option", ["--json", "--junit-xml"])
@pytest.mark.parametrize("make", [under_a_file, under_a_locked_folder])
def test_a_report_folder_that_cannot_be_made_is_refused_before_the_tests_run(tmp_path, cli, option, make):
    check_refused_before_the_tests_run(tmp_path, cli, option, make)


# Another local user: the tests make its files as root, owned by an id nobody on the machine uses.
OTHER_UID = 54321


def sticky_folder(tmp_path: Path, owner: int | None = None) -> Path:
    """A folder like /tmp: anyone may write it, only owners may remove what stands in it."""
    if os.geteuid() != 0:
        pytest.skip("files of a second user id can only be made by root")
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o1777)
    if owner is not None:
        os.chown(folder, owner, owner)
    return folder


def planted_link(folder: Path, tmp_path: Path, owner: int) -> tuple[Path, Path, Path]:
    """The report path, the user's file it would replace, and what was planted."""
    precious = tmp_path / "precious"
    precious.write_text("mine")
    (folder / "report").symlink_to(precious)
    os.lchown(folder / "report", owner, owner)
    return folder / "report", precious, folder / "report"


def planted_folder_link(folder: Path, tmp_path: Path, owner: int) -> tuple[Path, Path, Path]:
    home = tmp_path / "home"
    home.mkdir()
    precious = home / "report"
    precious.write_text("mine")
    (folder / "dir").symlink_to(home)
    os.lchown(folder / "dir", owner, owner)
    return folder / "dir" / "report", precious, folder / "dir"


def planted_fifo(folder: Path, tmp_path: Path, owner: int) -> tuple[Path, Path, Path]:
    os.mkfifo(folder / "report")
    os.chown(folder / "report", owner, owner)
    return folder / "report", folder / "report", folder / "report"


@pytest.mark.parametrize("plan", PLANS)
@pytest.mark.parametrize("option", ["--json", "--junit-xml"])
@pytest.mark.parametrize("plant, kind", [(planted_link, "link"), (planted_folder_link, "link"),
                                         (planted_fifo, "FIFO")])
def test_a_path_another_user_planted_in_a_shared_folder_is_refused(tmp_path, cli, option, plant, kind, plan):
    root = write_project(tmp_path / "p", REPORT_TESTS)
    folder = sticky_folder(tmp_path)
    path, precious, planted = plant(folder, tmp_path, OTHER_UID)
    ran = tmp_path / "ran"
    r = cli("run", *plan, option, str(path), cwd=root, env={"RAN": str(ran)}, timeout=60)
    assert r.returncode == 4, r.stdout + r.stderr
    assert r.stderr.startswith(f"error: {option} cannot write its report to {path}: "), r.stderr
    assert f"{planted} is a {kind} of another user in a folder anyone may write" in r.stderr
    assert not ran.exists(), "no test ran"
    if kind == "link":
        assert precious.read_text() == "mine"


@pytest.mark.parametrize("owner", ["user", "folder owner"])
@pytest.mark.parametrize("option", ["--json", "--junit-xml"])
def test_a_link_of_the_user_or_the_folder_owner_is_followed(tmp_path, cli, option, owner):
    root = write_project(tmp_path / "p", REPORT_TESTS)
    if owner == "user":
        folder = sticky_folder(tmp_path)
        path, target, _ = planted_link(folder, tmp_path, os.geteuid())
    else:
        folder = sticky_folder(tmp_path, OTHER_UID)
        path, target, _ = planted_link(folder, tmp_path, OTHER_UID)
    r = cli("run", option, str(path), cwd=root, env={"RAN": str(tmp_path / "ran")})
    assert r.returncode == 0, r.stdout + r.stderr
    assert target.read_text() != "mine"
    assert path.is_symlink()
