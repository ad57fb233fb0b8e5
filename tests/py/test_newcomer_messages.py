"""What a newcomer meets first: close-match suggestions for mistyped targets, every collection error in
one run, the hint for a fixture asked for by name alone, where `--keep-tmp` kept its folders, and a
configuration reference that lists every key the reader accepts."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"

APP = """\
import vornale as vor


@vor.fixture()
def cart() -> list:
    return []


def test_tokenize():
    pass


def test_total(cart: vor.Fixture[list]):
    assert cart == []


class TestParser:
    async def test_method(self):
        pass
"""


@pytest.fixture
def app(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_app.py").write_text(APP)
    return tmp_path


@pytest.mark.parametrize("target, shown", [
    ("tests/test_app.py::test_tokenze", "tests/test_app.py::test_tokenze (did you mean tests/test_app.py::test_tokenize?)"),
    ("tests/test_app.py::TestParser::test_methd",
     "tests/test_app.py::TestParser::test_methd (did you mean tests/test_app.py::TestParser::test_method?)"),
    ("tests/test_app.py::test_tokenze[2]", "tests/test_app.py::test_tokenze[2] (did you mean tests/test_app.py::test_tokenize?)"),
    ("tests/test_app.py::test_tokenize[2]", "tests/test_app.py::test_tokenize[2]\n"),  # the test is right
    ("tests/test_app.py::test_entirely_else", "tests/test_app.py::test_entirely_else\n"),
])
def test_a_mistyped_node_id_suggests_the_closest_test(app, cli, target, shown):
    r = cli("run", target, cwd=app)
    assert r.returncode == 4, r.stdout + r.stderr
    assert r.stderr.startswith("error: no such test\n")
    assert f"  {shown}" in r.stderr, r.stderr
    if "did you mean" not in shown:
        assert "did you mean" not in r.stderr


@pytest.mark.parametrize("target, suggestion", [
    ("tests/test_ap.py", "tests/test_app.py"),
    ("test/test_app.py", None),  # the directory itself is missing: nothing to look in
    ("tests/zzz.py", None),
])
def test_a_mistyped_path_suggests_the_closest_name_in_its_directory(app, cli, target, suggestion):
    r = cli("run", target, cwd=app)
    assert r.returncode == 4, r.stdout + r.stderr
    first = r.stderr.splitlines()[1]
    assert first == (f"  {target} (did you mean {suggestion}?)" if suggestion else f"  {target}"), r.stderr


@pytest.mark.parametrize("target, dangling, shown", [
    # A link to nothing is there to list, but is no path: never its own correction.
    ("tests/test_link.py", "tests/test_link.py", "tests/test_link.py (did you mean tests/test_app.py?)"),
    ("suite", "suite", "suite"),
    ("suite/", "suite", "suite/"),
    # Nor is another link to nothing the correction of a mistyped name.
    ("tests/test_lnk.py", "tests/test_link.py", "tests/test_lnk.py (did you mean tests/test_app.py?)"),
])
def test_a_link_to_nothing_is_never_suggested(app, cli, target, dangling, shown):
    (app / dangling).symlink_to(app / "nowhere" / "at_all")
    r = cli("run", target, cwd=app)
    assert r.returncode == 4, r.stdout + r.stderr
    assert r.stderr.splitlines()[1] == f"  {shown}", r.stderr


def test_every_collection_error_is_reported_in_one_run(tmp_path, cli):
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_ut.py").write_text(
        "import unittest\n\n\nclass TestA(unittest.TestCase):\n    def test_a(self):\n        pass\n\n\n"
        "class TestB(unittest.TestCase):\n    def test_b(self):\n        pass\n")
    (tmp_path / "tests" / "test_fx.py").write_text(
        "import vornale as vor\n\n\ndef test_needs(dbb: vor.Fixture[int]):\n    pass\n")
    r = cli("run", cwd=tmp_path)
    assert r.returncode == 3, r.stdout + r.stderr
    for name in ("TestA", "TestB"):
        assert f"tests/test_ut.py::{name} is a unittest.TestCase" in r.stdout, r.stdout
    assert f"{tmp_path}/tests/test_fx.py::test_needs - fixture 'dbb' not found" in r.stdout, r.stdout
    assert "2 collection errors" in r.stdout


@pytest.mark.parametrize("defined, hint", [
    ("@vor.fixture()\ndef cart() -> list:\n    return []\n", "cart: vor.Fixture[list]"),
    ("@vor.fixture()\ndef cart():\n    return []\n", "cart: vor.Fixture[...]"),
    ("", None),
])
def test_a_fixture_named_parameter_without_annotation_gets_the_fix(tmp_path, cli, defined, hint):
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_cart.py").write_text(
        f"import vornale as vor\n\n{defined}\n\ndef test_total(cart):\n    assert cart == []\n")
    r = cli("run", "--serial", cwd=tmp_path)
    assert r.returncode == 3, r.stdout + r.stderr
    assert "has parameter 'cart' that is neither a fixture nor parametrized" in r.stdout
    if hint:
        assert f"hint: a fixture named 'cart' exists; request it with an annotation: {hint}\n" in r.stdout, r.stdout
    else:
        assert "hint:" not in r.stdout


KEEPS = """\
import vornale as vor


def test_fails(tmp_dir: vor.Fixture[vor.TempDir]):
    tmp_dir.write("evidence.txt", "look here")
    assert False


def test_passes(tmp_dir: vor.Fixture[vor.TempDir]):
    tmp_dir.write("fine.txt", "ok")
"""


@pytest.mark.parametrize("args", [["--serial"], ["-n", "2"]], ids=["in-process", "workers"])
def test_keep_tmp_says_where_it_kept_the_folders(tmp_path, cli, args):
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_keep.py").write_text(KEEPS)
    env = {"TMPDIR": str(tmp_path / "tmp")}
    (tmp_path / "tmp").mkdir()

    def kept(*more: str) -> list[Path]:
        r = cli("run", *args, *more, cwd=tmp_path, env=env)
        assert r.returncode == 1, r.stdout + r.stderr
        match = re.search(r"kept (\d+) temporary folders? \(--keep-tmp\) in (.+):\n((?:  .+\n)*)", r.stdout)
        if not match:
            assert "temporary folder" not in r.stdout, r.stdout
            return []
        paths = [Path(line.strip()) for line in match.group(3).splitlines()]
        assert int(match.group(1)) == len(paths) and all(Path(match.group(2)) == p.parent for p in paths)
        return paths

    assert kept() == [], "nothing is kept by default, and nothing is said"
    (failed,) = kept("--keep-tmp")
    assert (failed / "evidence.txt").read_text() == "look here"
    both = kept("--keep-tmp=always")
    assert len(both) == 2 and failed not in both, "folders of earlier runs are not listed again"
    assert sorted(p.name.split("-")[0] for p in both) == ["test_keep.py_test_fails", "test_keep.py_test_passes"]


def test_the_configuration_reference_lists_every_key(tmp_path, cli):
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\nno_such_key = 1\n")
    r = cli("run", cwd=tmp_path)
    assert r.returncode == 4
    accepted = re.findall(r"`(\w+)`", r.stderr.split("expected one of", 1)[1])
    assert len(accepted) == 32, r.stderr
    page = (DOCS / "user" / "reference" / "configuration.md").read_text(encoding="utf-8")
    table = page.split("## Every key", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `(\w+)` \| ([^|]+) \| ([^|]+) \|", table, re.M)
    assert [key for key, _, _ in rows] == accepted, "every key, in the reader's order"
    assert all(kind.strip() and default.strip() for _, kind, default in rows)
