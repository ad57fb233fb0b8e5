"""The pre-scan cache (.vornale_cache/prescan): runs and queries take the verdict of an unchanged test
file from it, and anything changed, new, broken or doubtful is read again."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest


def make_project(tmp_path: Path, files: dict[str, str]) -> Path:
    root = (tmp_path / "p").resolve()
    for rel, text in {"pyproject.toml": '[tool.vornale]\ntestpaths = ["tests"]\n', **files}.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def cache_file(root: Path) -> Path:
    return root / ".vornale_cache" / "prescan"


def listed(cli, root: Path, *args: str) -> list[str]:
    result = cli("query", "tests", *args, cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    return [os.path.relpath(line, root) for line in result.stdout.splitlines() if line != "no results"]


TWO_FILES = {
    "tests/test_a.py": "def test_aa():\n    assert 1\n",
    "tests/test_b.py": "def test_bb():\n    assert 1\n",
}


def test_an_edited_file_is_scanned_again(cli, tmp_path):
    root = make_project(tmp_path, TWO_FILES)
    assert listed(cli, root) == ["tests/test_a.py::test_aa", "tests/test_b.py::test_bb"]
    assert cli("run", "--serial", cwd=root).returncode == 0
    assert cache_file(root).is_file()

    # Same size, new text: only the times tell the file apart.
    a = root / "tests" / "test_a.py"
    before = a.stat()
    a.write_text("def test_cc():\n    assert 0\n")
    assert a.stat().st_size == before.st_size and a.stat().st_mtime_ns != before.st_mtime_ns
    assert listed(cli, root) == ["tests/test_a.py::test_cc", "tests/test_b.py::test_bb"]
    result = cli("run", "--serial", "-E", "name(test_cc)", cwd=root)
    assert result.returncode == 1 and "test_cc" in result.stdout, result.stdout + result.stderr


def test_a_file_turned_unparsable_is_reported_on_the_next_run(cli, tmp_path):
    root = make_project(tmp_path, TWO_FILES)
    assert cli("run", "--serial", cwd=root).returncode == 0
    (root / "tests" / "test_b.py").write_text("def test_bb(:\n    assert 1\n")
    result = cli("run", "--serial", cwd=root)
    assert result.returncode == 3, result.stdout + result.stderr
    assert "test_b.py" in result.stdout and "SyntaxError" in result.stdout
    # ... and on every run after it, until it is mended.
    assert cli("run", "--serial", cwd=root).returncode == 3
    assert listed(cli, root) == ["tests/test_a.py::test_aa"]
    (root / "tests" / "test_b.py").write_text("def test_bb():\n    assert 1\n")
    assert cli("run", "--serial", cwd=root).returncode == 0


def _garbage(path: Path) -> None:
    path.write_bytes(b"\x93\xa4junk\xc1\xc1")


def _truncated(path: Path) -> None:
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _fifo(path: Path) -> None:
    path.unlink()
    os.mkfifo(path)


def _replace(old: bytes, new: bytes):
    def change(path: Path) -> None:
        data = path.read_bytes()
        assert old in data
        path.write_bytes(data.replace(old, new))
    return change


V = sys.version_info


@pytest.mark.parametrize("damage", [
    _garbage,
    _truncated,
    _fifo,
    # Written by another version of vornale, or under another interpreter.
    _replace(b"vornale 4.0.0 (", b"vornale 4.0.9 ("),
    _replace(f"; python {V.major}.{V.minor}.{V.micro}".encode(), f"; python {V.major}.{V.minor - 1}.{V.micro}".encode()),
], ids=["garbage", "truncated", "fifo", "other-vornale", "other-python"])
def test_a_doubtful_cache_file_is_ignored_and_rebuilt(cli, tmp_path, damage):
    root = make_project(tmp_path, TWO_FILES)
    for command in (["query", "tests"], ["run", "--serial"]):
        cache_file(root).unlink(missing_ok=True)
        assert cli(*command, cwd=root).returncode == 0
        sound = cache_file(root).read_bytes()
        damage(cache_file(root))
        result = cli(*command, cwd=root, timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
        assert ("test_aa" in result.stdout and "test_bb" in result.stdout) or "2 passed" in result.stdout
        # Rebuilt from the files, so the same document as before the damage.
        assert cache_file(root).is_file() and cache_file(root).read_bytes() == sound


def test_a_partial_run_keeps_the_other_files_and_a_deleted_file_goes(cli, tmp_path):
    root = make_project(tmp_path, TWO_FILES)
    assert cli("run", "--serial", cwd=root).returncode == 0
    a, b = (f"./tests/{name}".encode() for name in ("test_a.py", "test_b.py"))
    first = cache_file(root).read_bytes()
    assert a in first and b in first

    # A run of test_a.py alone, which changed: the cache is written again and keeps test_b.py.
    (root / "tests" / "test_a.py").write_text("def test_cc():\n    assert 1\n")
    assert cli("run", "--serial", "tests/test_a.py", cwd=root).returncode == 0
    partial = cache_file(root).read_bytes()
    assert partial != first and b in partial and b"test_cc" in partial and b"test_aa" not in partial
    assert cli("query", "tests", "tests/test_a.py", cwd=root).returncode == 0
    assert b in cache_file(root).read_bytes()

    # A file that is gone loses its entry, though nothing else changed.
    (root / "tests" / "test_b.py").unlink()
    assert cli("run", "--serial", cwd=root).returncode == 0
    assert b not in cache_file(root).read_bytes() and a in cache_file(root).read_bytes()


@pytest.mark.parametrize("args", [
    ["query", "tests"],
    ["query", "tests", "--jsonl", "-E", "mark(slow) or async"],
    ["query", "marks", "--jsonl"],
    ["run", "--serial", "-E", "mark(slow)"],
    ["run", "--serial", "tests/test_params.py"],
    ["run", "--serial", "--strict=enforce"],
    ["run", "--workers", "2"],
])
def test_a_warm_cache_changes_no_output(project, cli, args):
    root = project("exec_mixed")
    (root / "tests" / "test_broken.py").write_text("def test_x(:\n    pass\n")
    (root / "tests" / "test_refused.py").write_text("def test_y():\n    pass\nreturn 1\n")
    (root / "tests" / "test_marked.py").write_text(
        "import vornale as vor\n\n@vor.mark.slow\n@vor.mark.db(reason='x')\ndef test_m():\n    pass\n\n"
        "class TestK:\n    @vor.mark.slow\n    async def test_k(self):\n        pass\n")
    cli(*args, cwd=root)  # the timing cache, which orders runs, settles first
    outputs = []
    for warm in (False, True, True):
        if not warm:
            cache_file(root).unlink(missing_ok=True)
        result = cli(*args, cwd=root)
        outputs.append((result.returncode, result.stdout, result.stderr))
    assert cache_file(root).is_file()
    assert outputs[0] == outputs[1] == outputs[2]


def test_a_file_stamped_ahead_of_the_clock_is_never_kept(cli, tmp_path):
    # Another edit before the clock reaches its time could leave size and times as they are: neither
    # the pre-scan nor the module cache may keep what was read of it.
    root = make_project(tmp_path, {
        **TWO_FILES,
        "tests/test_c.py": 'print("MODULE C IMPORTED")\n\ndef test_cc():\n    assert 1\n',
    })
    c = root / "tests" / "test_c.py"
    ahead = c.stat().st_mtime_ns + 3600 * 10**9
    os.utime(c, ns=(ahead, ahead))
    for _ in range(2):
        result = cli("run", "--serial", cwd=root)
        assert result.returncode == 0 and "MODULE C IMPORTED" in result.stdout, result.stdout + result.stderr
        assert result.stdout.index("MODULE C IMPORTED") < result.stdout.index("collected 3 items")
        data = cache_file(root).read_bytes()
        assert b"./tests/test_c.py" not in data and b"./tests/test_a.py" in data
