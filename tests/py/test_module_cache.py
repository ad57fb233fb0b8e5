"""The module cache: items are reused only by the collector build that produced them, for the same file
content, and only when they follow from that content alone."""

import json
import os

import pytest


def collected_fresh(result) -> bool:
    # A module collected afresh is imported during collection, before the run announces its
    # items; cached items import it only when its test runs.
    out = result.stdout
    return out.index("MODULE IMPORTED") < out.index("collected 1 item")


def test_items_from_another_collector_build_are_collected_afresh(cli, tmp_path):
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_a.py").write_text('print("MODULE IMPORTED")\n\ndef test_a():\n    assert True\n')
    first = cli("run", "--serial", cwd=root)
    assert first.returncode == 0 and collected_fresh(first)
    cache_dir = root / ".vornale_cache"
    stamp = (cache_dir / "collector").read_text()
    assert stamp and json.loads((cache_dir / "timings.json").read_text())["modules"]

    same_build = cli("run", "--serial", cwd=root)
    assert same_build.returncode == 0 and not collected_fresh(same_build)

    # Another build wrote the cache: collect afresh, then take the cache over.
    (cache_dir / "collector").write_text("0000000000000000")
    other_build = cli("run", "--serial", cwd=root)
    assert other_build.returncode == 0 and collected_fresh(other_build)
    assert (cache_dir / "collector").read_text() == stamp
    assert not collected_fresh(cli("run", "--serial", cwd=root))


# ----- items are reused only for the same content, with every case list a literal of the file ------

def write(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def make_project(tmp_path, files):
    root = tmp_path / "p"
    write(root, {"pyproject.toml": '[tool.vornale]\ntestpaths = ["tests"]\n', **files})
    return root.resolve()


def module_entries(root):
    """The module entries of the cache, by path relative to the root directory."""
    modules = json.loads((root / ".vornale_cache" / "timings.json").read_text())["modules"]
    return {os.path.relpath(path, root): entry for path, entry in modules.items()}


def run(cli, root, *args):
    return cli("run", *args, cwd=root)


FED_BY_HELPER = (
    'print("MODULE IMPORTED")\n'
    "import vornale as vor\n"
    "from cases import CASES\n\n"
    "@vor.parametrize(n=CASES)\n"
    "def test_n(n):\n"
    "    assert n < 3\n"
)


@pytest.mark.parametrize("mode", [["--serial"], ["--workers", "2"]])
def test_cases_from_a_helper_module_are_collected_every_run(cli, tmp_path, mode):
    root = make_project(tmp_path, {"tests/cases.py": "CASES = [1, 2]\n", "tests/test_n.py": FED_BY_HELPER})
    first = run(cli, root, *mode)
    assert first.returncode == 0 and "2 passed" in first.stdout, first.stdout + first.stderr
    assert "tests/test_n.py" not in module_entries(root)

    # A failing case joins the list: the next run runs it.
    (root / "tests" / "cases.py").write_text("CASES = [1, 2, 3]\n")
    gained = run(cli, root, *mode)
    assert gained.returncode == 1, gained.stdout + gained.stderr
    assert "2 passed" in gained.stdout and "1 failed" in gained.stdout

    # A case leaves the list: no run asks for it.
    (root / "tests" / "cases.py").write_text("CASES = [1]\n")
    for _ in range(2):
        lost = run(cli, root, *mode)
        assert lost.returncode == 0, lost.stdout + lost.stderr
        assert "1 passed" in lost.stdout and "error" not in lost.stdout.lower()


@pytest.mark.parametrize(
    ("source", "reused"),
    [
        ("def test_a():\n    assert True\n", True),
        ("import vornale as vor\n\n@vor.parametrize(n=[1, 2], s=('x', None))\ndef test_a(n, s):\n    assert n\n", True),
        ("import vornale as vor\nN = [1, 2]\n\n@vor.parametrize(n=N)\ndef test_a(n):\n    assert n\n", False),
        ("import vornale as vor\n\n@vor.parametrize(n=list(range(1, 3)))\ndef test_a(n):\n    assert n\n", False),
        ("import vornale as vor\n\n@vor.parametrize(n=[vor.param(1, id='one')])\ndef test_a(n):\n    assert n\n",
         False),
        ("def wrap(f):\n    return f\n\n@wrap\ndef test_a():\n    assert True\n", False),
        ("for suffix in ('x', 'y'):\n    def test_a():\n        assert True\n", False),
    ],
    ids=["plain", "literal-cases", "named-cases", "called-cases", "param-call", "unread-decorator", "in-a-loop"],
)
def test_cached_items_are_reused_only_when_they_follow_from_the_text(cli, tmp_path, source, reused):
    root = make_project(tmp_path, {"tests/test_a.py": 'print("MODULE IMPORTED")\n' + source})
    first = run(cli, root, "--serial")
    assert first.returncode == 0, first.stdout + first.stderr
    assert ("tests/test_a.py" in module_entries(root)) == reused
    second = run(cli, root, "--serial")
    assert second.returncode == 0, second.stdout + second.stderr
    out = second.stdout
    collected_at_collection = out.index("MODULE IMPORTED") < out.index("collected")
    assert collected_at_collection != reused


@pytest.mark.parametrize(
    ("before", "after", "expected"),
    [
        # A failing test added within the same second (here: the very same modification time).
        ("def test_a():\n    assert True\n",
         "def test_a():\n    assert True\n\ndef test_b():\n    assert False\n", "1 failed"),
        # Same size, same modification time: the status-change time still tells them apart.
        ("def test_aa():\n    assert True\n", "def test_bb():\n    assert 1<2\n", "1 passed"),
    ],
    ids=["test-added", "same-size-rename"],
)
def test_edits_that_keep_the_modification_time_are_seen(cli, tmp_path, before, after, expected):
    root = make_project(tmp_path, {"tests/test_a.py": before})
    first = run(cli, root, "--serial")
    assert first.returncode == 0, first.stdout + first.stderr
    path = root / "tests" / "test_a.py"
    assert "tests/test_a.py" in module_entries(root)
    was = os.stat(path)
    path.write_text(after)
    os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns))
    second = run(cli, root, "--serial")
    assert expected in second.stdout, second.stdout + second.stderr
    assert "no longer exists" not in second.stdout


@pytest.mark.parametrize("mode", [["--serial"], ["--workers", "2"]])
def test_a_case_gone_at_run_time_is_reported_once(cli, tmp_path, mode):
    source = "import vornale as vor\n\n@vor.parametrize(n=[1, 2])\ndef test_n(n):\n    assert n\n"
    root = make_project(tmp_path, {"tests/test_n.py": source})
    assert run(cli, root, *mode).returncode == 0
    # The stored items name a case the module does not hold (as a cache written for other content
    # under the same stamp would).
    cache_file = root / ".vornale_cache" / "timings.json"
    cache = json.loads(cache_file.read_text())
    items = cache["modules"][str(root / "tests" / "test_n.py")]["items"]
    items.append({**items[-1], "param_id": "9", "param_values": [["n", "9"]]})
    cache_file.write_text(json.dumps(cache))

    stale = run(cli, root, *mode)
    assert stale.returncode == 1, stale.stdout + stale.stderr
    assert "tests/test_n.py::test_n[9]" in stale.stdout and "re-run to re-collect" in stale.stdout
    assert "tests/test_n.py" not in module_entries(root)
    clean = run(cli, root, *mode)
    assert clean.returncode == 0 and "2 passed" in clean.stdout, clean.stdout + clean.stderr
    assert "[9]" not in clean.stdout


def test_entries_written_without_a_content_stamp_are_collected_afresh(cli, tmp_path):
    root = make_project(tmp_path, {"tests/test_a.py": 'print("MODULE IMPORTED")\n\ndef test_a():\n    assert True\n'})
    assert run(cli, root, "--serial").returncode == 0
    cache_file = root / ".vornale_cache" / "timings.json"
    cache = json.loads(cache_file.read_text())
    for key in ("size", "mtime_ns", "ctime_ns"):
        del cache["modules"][str(root / "tests" / "test_a.py")][key]
    cache_file.write_text(json.dumps(cache))
    older = run(cli, root, "--serial")
    assert older.returncode == 0 and collected_fresh(older)
    assert "mtime_ns" in module_entries(root)["tests/test_a.py"]
    assert not collected_fresh(run(cli, root, "--serial"))
