"""The module cache: items are reused only by the collector build that produced them, for the same file
content, and only when they follow from that content alone."""

import json
import os
import shutil

import pytest

from cache_records import sealed_text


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
    """The module entries of the cache, by path relative to the root directory (as the cache keeps them,
    behind "./")."""
    modules = json.loads((root / ".vornale_cache" / "timings.json").read_text())["modules"]
    return {path.removeprefix("./"): entry for path, entry in modules.items()}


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
    items = cache["modules"]["./tests/test_n.py"]["items"]
    items.append({**items[-1], "param_id": "9", "param_values": [["n", "9"]]})
    cache_file.write_text(sealed_text(cache))

    stale = run(cli, root, *mode)
    assert stale.returncode == 1, stale.stdout + stale.stderr
    assert "tests/test_n.py::test_n[9]" in stale.stdout and "re-run to re-collect" in stale.stdout
    assert "tests/test_n.py" not in module_entries(root)
    clean = run(cli, root, *mode)
    assert clean.returncode == 0 and "2 passed" in clean.stdout, clean.stdout + clean.stderr
    assert "[9]" not in clean.stdout


@pytest.mark.parametrize("mode", [["--serial"], ["--workers", "2"]])
@pytest.mark.parametrize("twice", ["test_a", "test_b[2]"])
def test_an_entry_that_lists_a_test_twice_is_a_miss(cli, tmp_path, mode, twice):
    """Sealed as the run seals its entries, yet no collection: each test runs and counts once, every
    worker answers what it is asked, and the entry is written anew."""
    source = ('print("MODULE IMPORTED")\nimport vornale as vor\n\ndef test_a():\n    assert True\n\n'
              "@vor.parametrize(n=[1, 2])\ndef test_b(n):\n    assert n\n")
    root = make_project(tmp_path, {"tests/test_a.py": source})
    assert run(cli, root, *mode).returncode == 0
    cache_file = root / ".vornale_cache" / "timings.json"
    cache = json.loads(cache_file.read_text())
    items = cache["modules"]["./tests/test_a.py"]["items"]
    named = [i for i in items if i["fn_name"] + (f"[{i['param_id']}]" if i.get("param_id") else "") == twice]
    assert len(named) == 1, items
    items.insert(0, named[0])
    cache_file.write_text(sealed_text(cache))

    again = cli("run", *mode, cwd=root, timeout=60)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "3 passed" in again.stdout and "collected 3 items" in again.stdout, again.stdout
    assert len(module_entries(root)["tests/test_a.py"]["items"]) == 3
    warm = run(cli, root, *mode)
    assert warm.returncode == 0 and "3 passed" in warm.stdout, warm.stdout + warm.stderr


def test_entries_written_without_a_content_stamp_are_collected_afresh(cli, tmp_path):
    root = make_project(tmp_path, {"tests/test_a.py": 'print("MODULE IMPORTED")\n\ndef test_a():\n    assert True\n'})
    assert run(cli, root, "--serial").returncode == 0
    cache_file = root / ".vornale_cache" / "timings.json"
    cache = json.loads(cache_file.read_text())
    for key in ("size", "mtime_ns", "ctime_ns"):
        del cache["modules"]["./tests/test_a.py"][key]
    cache_file.write_text(json.dumps(cache))
    older = run(cli, root, "--serial")
    assert older.returncode == 0 and collected_fresh(older)
    assert "mtime_ns" in module_entries(root)["tests/test_a.py"]
    assert not collected_fresh(run(cli, root, "--serial"))


# ----- items are reused only while the fixtures their tests see are the ones they were collected with --

HOME = ("import vornale as vor\n\n"
        "@vor.fixture\ndef conn() -> int:\n    return 1\n\n"
        "@vor.fixture\ndef db(conn: vor.Fixture[int]) -> int:\n    return conn\n")
PLAIN_TEST = "import vornale as vor\n\ndef test_a(db: vor.Fixture[int]):\n    assert db == 1\n"
OWN_FIXTURE_TEST = ("import vornale as vor\n\n"
                    "@vor.fixture\ndef row(db: vor.Fixture[int]) -> int:\n    return db\n\n"
                    "def test_a(row: vor.Fixture[int]):\n    assert row == 1\n")


def same_as_fresh(cli, root, expected_status, expected_text):
    """Runs with the cache, then without it, and checks both end alike."""
    cached = run(cli, root, "--serial")
    shutil.rmtree(root / ".vornale_cache")
    fresh = run(cli, root, "--serial")
    for result in (cached, fresh):
        assert result.returncode == expected_status, result.stdout + result.stderr
        assert expected_text in result.stdout, result.stdout + result.stderr


@pytest.mark.parametrize(
    ("home", "status", "text"),
    [
        # The dependency is gone from the home and from the fixture that asked for it.
        ("import vornale as vor\n\n@vor.fixture\ndef db() -> int:\n    return 1\n", 0, "1 passed"),
        # The fixture now uses one that lives shorter.
        (HOME.replace("@vor.fixture\ndef db", '@vor.fixture(lifetime="module")\ndef db'), 3,
         "cannot use fixture 'conn'"),
        # The fixture is gone: its test errors, never passes on the strength of its stored items.
        ("import vornale as vor\n\n@vor.fixture\ndef conn() -> int:\n    return 1\n", 3, "fixture 'db' not found"),
    ],
    ids=["dependency-dropped", "shorter-lifetime", "fixture-removed"],
)
@pytest.mark.parametrize("test_source", [PLAIN_TEST, OWN_FIXTURE_TEST], ids=["plain", "own-fixture"])
def test_a_changed_fixture_home_is_seen_by_cached_modules(cli, tmp_path, home, status, text, test_source):
    root = make_project(tmp_path, {"tests/__fixtures__.py": HOME, "tests/test_a.py": test_source})
    first = run(cli, root, "--serial")
    assert first.returncode == 0 and "1 passed" in first.stdout, first.stdout + first.stderr
    assert "tests/test_a.py" in module_entries(root)
    (root / "tests" / "__fixtures__.py").write_text(home)
    same_as_fresh(cli, root, status, text)


def test_a_fixture_imported_from_a_helper_is_followed(cli, tmp_path):
    helper = "import vornale as vor\n\n@vor.fixture\ndef table() -> int:\n    return 1\n"
    source = ("import vornale as vor\nfrom helpers import table\n\n"
              "@vor.fixture\ndef row(table: vor.Fixture[int]) -> int:\n    return table\n\n"
              "def test_a(row: vor.Fixture[int]):\n    assert row == 1\n")
    root = make_project(tmp_path, {"tests/helpers.py": helper, "tests/test_a.py": source})
    assert run(cli, root, "--serial").returncode == 0
    assert run(cli, root, "--serial").returncode == 0
    assert "tests/test_a.py" in module_entries(root)
    (root / "tests" / "helpers.py").write_text(helper.replace("def table()", "def table(gone: vor.Fixture[int])"))
    same_as_fresh(cli, root, 3, "fixture 'gone' not found")


@pytest.mark.parametrize(
    ("failure", "shown"),
    [
        ('raise RuntimeError("boom at import")', "collection error in {path}:\nRuntimeError: boom at import"),
        ('raise vor.CollectionError("bad layout")', "collection error: bad layout"),
        ("from os import nope_not_here", "collection error in {path}:\ncannot import name 'nope_not_here' from 'os'"),
    ],
    ids=["runtime-error", "collection-error", "import-error"],
)
def test_a_module_with_fixtures_that_fails_to_import_runs_once_and_reports_once(cli, tmp_path, failure, shown):
    source = ('import vornale as vor\nprint("MODULE IMPORTED")\n\n'
              "@vor.fixture\ndef row() -> int:\n    return 1\n\n"
              "def test_a(row: vor.Fixture[int]):\n    assert row == 1\n")
    root = make_project(tmp_path, {"tests/test_a.py": source})
    assert run(cli, root, "--serial").returncode == 0
    (root / "tests" / "test_a.py").write_text(source + failure + "\n")
    for _ in range(2):
        result = run(cli, root, "--serial")
        assert result.returncode == 3, result.stdout + result.stderr
        assert result.stdout.count("MODULE IMPORTED") == 1
        assert result.stdout.count(shown.format(path=root / "tests" / "test_a.py")) == 1, result.stdout
