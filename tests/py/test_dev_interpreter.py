"""The development set-up finds the interpreter it builds the environment from: an activated
virtual environment's `python3.14` stands for the interpreter it was made from, since the set-up may
remove that environment and make it again (it did, and then failed, leaving no environment at all)."""

from __future__ import annotations

import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FIND = ROOT / "tools" / "find_python.sh"
BASE = Path(getattr(sys, "_base_executable", sys.executable))


def find_python(path: str, prefix: Path) -> subprocess.CompletedProcess[str]:
    script = f'prefix="$1"; source "{FIND}"; find_python'
    return subprocess.run(["/bin/bash", "-c", script, "find", str(prefix)], env={"PATH": path},
                          capture_output=True, text=True, timeout=60)


def bin_with(tmp: Path, name: str, target: Path) -> str:
    folder = tmp / name
    folder.mkdir()
    (folder / "python3.14").symlink_to(target)
    return str(folder)


@pytest.mark.parametrize("case", ["venv", "plain", "private", "none"])
def test_the_interpreter_the_environment_is_made_from(tmp_path: Path, case: str) -> None:
    empty = tmp_path / "empty"
    empty.mkdir()
    prefix = tmp_path / "private"
    if case == "venv":
        env_dir = tmp_path / "env"
        venv.EnvBuilder(with_pip=False, symlinks=True).create(env_dir)
        made_from = subprocess.run([str(env_dir / "bin" / "python"), "-c", "import sys; print(sys._base_executable)"],
                                   capture_output=True, text=True, check=True).stdout.strip()
        done = find_python(f"{env_dir / 'bin'}{os.pathsep}{empty}", prefix)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == made_from
        assert not done.stdout.strip().startswith(str(env_dir))
    elif case == "plain":
        folder = bin_with(tmp_path, "plain", BASE)
        done = find_python(folder, prefix)
        assert (done.returncode, done.stdout.strip()) == (0, str(Path(folder) / "python3.14"))
    elif case == "private":
        (prefix / "usr" / "bin").mkdir(parents=True)
        (prefix / "usr" / "bin" / "python3.14").symlink_to(BASE)
        (prefix / ".ready").touch()
        done = find_python(str(empty), prefix)
        assert (done.returncode, done.stdout.strip()) == (0, str(prefix / "usr" / "bin" / "python3.14"))
    else:
        done = find_python(str(empty), prefix)
        assert (done.returncode, done.stdout) == (1, "")
