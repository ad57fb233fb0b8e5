"""The folder the test folders are made in is private to the user: another local user who made it
first, or put a link or a file under its name, never sees what the tests write."""

from __future__ import annotations

import os
import stat
from pathlib import Path

import pytest

from project_files import write_project

UID = os.getuid()
# Another user of the machine: the tests run as root, which can hand a folder to anyone.
OTHER = 65534

needs_root = pytest.mark.skipif(UID != 0, reason="handing a folder to another user needs root")

PLANS = [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers")]


# Each test writes a secret into its folder and says where the folder is.
TEMP_TESTS = """\
import os
import vornale as vor


def record(name, tmp_dir):
    (tmp_dir / "secret.txt").write_text("only for this user")
    with open(os.path.join(os.environ["WHERE"], name), "w") as f:
        f.write(str(tmp_dir.path))


def test_a(tmp_dir: vor.Fixture[vor.TempDir]):
    record("a", tmp_dir)


def test_b(tmp_dir: vor.Fixture[vor.TempDir]):
    record("b", tmp_dir)


def test_c(tmp_dir: vor.Fixture[vor.TempDir]):
    record("c", tmp_dir)


def test_d(tmp_dir: vor.Fixture[vor.TempDir]):
    record("d", tmp_dir)
"""


def hostile_others_open_folder(name: Path) -> Path:
    name.mkdir()
    os.chown(name, OTHER, OTHER)
    name.chmod(0o777)
    return name


def hostile_others_private_folder(name: Path) -> Path:
    name.mkdir(mode=0o700)
    os.chown(name, OTHER, OTHER)
    return name


def hostile_link_to_others_folder(name: Path) -> Path:
    elsewhere = name.parent / "elsewhere"
    hostile_others_open_folder(elsewhere)
    name.symlink_to(elsewhere)
    os.lchown(name, OTHER, OTHER)
    return elsewhere


def hostile_file(name: Path) -> Path:
    name.write_text("not a folder")
    os.chown(name, OTHER, OTHER)
    return name


def own_folder_open_to_all(name: Path) -> None:
    name.mkdir()
    name.chmod(0o777)
    return None


@needs_root
@pytest.mark.parametrize("plan", PLANS)
@pytest.mark.parametrize("plant", [hostile_others_open_folder, hostile_others_private_folder,
                                   hostile_link_to_others_folder, hostile_file, own_folder_open_to_all])
def test_test_folders_are_made_only_in_a_folder_of_the_users_own(tmp_path, cli, plan, plant):
    system_tmp = tmp_path / "tmp"
    system_tmp.mkdir()
    taken = plant(system_tmp / f"vornale-{UID}")
    where = tmp_path / "where"
    where.mkdir()
    root = write_project(tmp_path / "p", {"tests/test_tmp.py": TEMP_TESTS})
    r = cli("run", *plan, "--keep-tmp=always", cwd=root, env={"TMPDIR": str(system_tmp), "WHERE": str(where)})
    assert r.returncode == 0, r.stdout + r.stderr
    folders = [Path(p.read_text()) for p in where.iterdir()]
    assert len(folders) == 4
    for folder in folders:
        assert (folder / "secret.txt").read_text() == "only for this user"
        base = folder.parent
        info = os.lstat(base)
        assert stat.S_ISDIR(info.st_mode), f"{base} is not a folder of its own"
        assert info.st_uid == UID and stat.S_IMODE(info.st_mode) == 0o700, (base, oct(info.st_mode), info.st_uid)
        assert base.parent == system_tmp
        if taken is not None:
            assert base.resolve() != taken.resolve()
        # What --keep-tmp kept is listed, wherever the workers made it.
        assert str(folder) in r.stdout, r.stdout
    if taken is not None and taken.is_dir():
        assert list(taken.iterdir()) == [], "nothing is written into the other user's folder"


@needs_root
@pytest.mark.parametrize("plan", PLANS)
def test_a_fresh_folder_made_for_one_run_goes_with_it(tmp_path, cli, plan):
    system_tmp = tmp_path / "tmp"
    system_tmp.mkdir()
    taken = hostile_others_open_folder(system_tmp / f"vornale-{UID}")
    where = tmp_path / "where"
    where.mkdir()
    root = write_project(tmp_path / "p", {"tests/test_tmp.py": TEMP_TESTS})
    r = cli("run", *plan, cwd=root, env={"TMPDIR": str(system_tmp), "WHERE": str(where)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(list(where.iterdir())) == 4
    assert [p.name for p in system_tmp.iterdir()] == [taken.name], "only the other user's folder is left"
