"""The run's cache writes never follow a link another local user planted in the cache folder, under
the temporary names of its writes or in place of a folder of its own."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from project_files import write_project

VORNALE = Path(sys.executable).parent / "vornale"


def cache_files(cache: Path) -> list[Path]:
    """The files a command keeps in the cache folder, the folder's own .gitignore included."""
    return [p for p in cache.rglob("*") if p.is_file()]


def plant_and_exec(links: list[str], victim: str, argv: list[str]) -> list[str]:
    """A program that plants a link to `victim` under each name with ".tmp" and its own process id
    appended, then becomes the command (the same process): the temporary names a writer that only
    marks them with its process id would open."""
    code = (
        "import os, sys\n"
        "links, victim, argv = sys.argv[1].split('\\n'), sys.argv[2], sys.argv[3:]\n"
        "for name in links:\n"
        "    os.symlink(victim, f'{name}.tmp{os.getpid()}')\n"
        "os.execv(argv[0], argv)\n")
    return [sys.executable, "-c", code, "\n".join(links), victim, *argv]


CACHE_TESTS = {
    "tests/test_one.py": "def test_one():\n    assert 1 + 1 == 2\n",
    "tests/test_two.py": "def test_two():\n    assert 2 * 2 == 4\n",
}


@pytest.mark.parametrize("command", [
    pytest.param(["query", "tests"], id="query"),
    pytest.param(["run", "--serial"], id="serial"),
    pytest.param(["run", "-n", "2"], id="workers"),
])
def test_links_planted_under_the_caches_temporary_names_are_never_followed(tmp_path, cli, command):
    root = write_project(tmp_path / "p", CACHE_TESTS)
    cache = root / ".vornale_cache"
    first = cli(*command, cwd=root)
    assert first.returncode == 0, first.stdout + first.stderr
    names = cache_files(cache)
    assert names, "the command keeps a cache"
    for name in names:
        name.unlink()
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    argv = plant_and_exec([str(n) for n in names], str(victim), [str(VORNALE), *command])
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_"))}
    second = subprocess.run(argv, cwd=root, env=env, capture_output=True, text=True, timeout=120)
    assert second.returncode == 0, second.stdout + second.stderr
    assert victim.read_text() == "precious"
    rewritten = [n for n in names if n.is_file() and not n.is_symlink()]
    assert rewritten, "the caches are written all the same"


def test_a_link_in_place_of_the_compiled_modules_folder_is_not_written_into(tmp_path, cli):
    root = write_project(tmp_path / "p", CACHE_TESTS)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (root / ".vornale_cache").mkdir()
    (root / ".vornale_cache" / "code").symlink_to(elsewhere)
    r = cli("run", "--serial", cwd=root, env={"PYTHONDONTWRITEBYTECODE": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "2 passed" in r.stdout
    assert list(elsewhere.iterdir()) == []
