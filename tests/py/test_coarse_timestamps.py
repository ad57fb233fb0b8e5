"""On a file system that keeps whole seconds, an edit of the same size within the same second leaves a
file's stamp as it was: the caches keyed by stamps must not have trusted it, so the next run sees the
edit. Run on a loop-mounted ext4 image made with 128-byte inodes (whole-second times), as root."""

import json
import os
import shutil
import subprocess
import time

import pytest


@pytest.fixture
def coarse_dir(tmp_path):
    """A directory on a freshly made whole-second file system; skips where one cannot be mounted."""
    if os.geteuid() != 0 or not shutil.which("mke2fs"):
        pytest.skip("needs root and mke2fs to mount a file system image")
    image, mount = tmp_path / "fs.img", tmp_path / "mnt"
    mount.mkdir()
    with open(image, "wb") as handle:
        handle.truncate(16 * 1024 * 1024)
    made = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-I", "128", str(image)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"mke2fs failed: {made.stderr.decode(errors='replace')}")
    mounted = subprocess.run(["mount", "-o", "loop", str(image), str(mount)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a loop device here: {mounted.stderr.decode(errors='replace')}")
    try:
        probe = mount / "probe"
        probe.write_text("x")
        if probe.stat().st_mtime_ns % 1_000_000_000:
            pytest.skip("the image keeps sub-second times")
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


def outcomes(cli, root):
    report = root / "r.json"
    report.unlink(missing_ok=True)
    r = cli("run", "--serial", "--json", str(report), cwd=root)
    tests = json.loads(report.read_text())["results"]["tests"] if report.exists() else []
    return r.returncode, {t["name"]: t["status"] for t in tests}


# (case, the file before, the file after an edit of the same size, status and outcomes after)
CASES = [
    ("a file without tests gains one", "def tesa_x():\n    assert False\n", "def test_x():\n    assert False\n",
     1, {"tests/test_a.py::test_x": "failed"}),
    ("a test is renamed", "def test_a():\n    assert True\n", "def test_b():\n    assert 0==1\n",
     1, {"tests/test_a.py::test_b": "failed"}),
    ("a case list changes", "import vornale as vor\n\n@vor.parametrize(n=[1, 2])\ndef test_n(n):\n    assert n < 3\n",
     "import vornale as vor\n\n@vor.parametrize(n=[1, 5])\ndef test_n(n):\n    assert n < 3\n",
     1, {"tests/test_a.py::test_n[1]": "passed", "tests/test_a.py::test_n[5]": "failed"}),
]


@pytest.mark.parametrize("case,before,after,status,expected", CASES, ids=[c[0] for c in CASES])
def test_a_same_size_edit_within_the_second_is_seen(cli, coarse_dir, case, before, after, status, expected):
    assert len(before) == len(after)
    for attempt in range(4):
        root = coarse_dir / f"p{attempt}"
        (root / "tests").mkdir(parents=True)
        (root / "pyproject.toml").write_text('[tool.vornale]\ntestpaths = ["tests"]\n')
        test_file = root / "tests" / "test_a.py"
        # Start early in a second, so that the first run and the edit can share it.
        while time.time() % 1 > 0.2:
            time.sleep(0.01)
        test_file.write_text(before)
        first = test_file.stat()
        cli("run", "--serial", cwd=root)
        test_file.write_text(after)
        os.utime(test_file, ns=(first.st_atime_ns, first.st_mtime_ns))
        edited = test_file.stat()
        if (edited.st_mtime_ns, edited.st_ctime_ns, edited.st_size) == (first.st_mtime_ns, first.st_ctime_ns,
                                                                        first.st_size):
            break
    else:
        pytest.skip("could not edit the file within the second of its first run")
    # The edit kept the stamp; the next run sees it, and so does one after the stamp has settled.
    assert outcomes(cli, root) == (status, expected)
    time.sleep(2.1)
    assert outcomes(cli, root) == (status, expected)
    assert outcomes(cli, root) == (status, expected)
