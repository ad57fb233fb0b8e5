"""The walk says what it leaves out: symbolic links are named in a warning, virtual environments are
never searched, and a `testpaths` entry that does not exist is a warning, or a usage error when no
entry exists."""

import json
import os

import pytest

PASSING = "def test_ok():\n    assert True\n"
BROKEN = "def test_broken(:\n    pass\n"


def build(tmp_path, files, links=(), testpaths=("tests",), extra=""):
    root = (tmp_path / "p").resolve()
    root.mkdir()
    listed = ", ".join(f'"{t}"' for t in testpaths)
    (root / "pyproject.toml").write_text(f"[tool.vornale]\ntestpaths = [{listed}]\n{extra}")
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for rel, target in links:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, root / rel)
    return root


def run(cli, root, *args):
    report = root / "r.json"
    report.unlink(missing_ok=True)
    r = cli("run", "--serial", "--json", str(report), *args, cwd=root)
    ids = sorted(t["name"] for t in json.loads(report.read_text())["results"]["tests"]) if report.exists() else []
    return r, ids


SITE = "lib/python3.14/site-packages/pkg/tests/test_pkg.py"

# (case, files, symbolic links, testpaths, extra configuration, status, reported ids, texts on stderr)
CASES = [
    ("linked test file", {"tests/test_a.py": PASSING, "elsewhere/test_real.py": PASSING},
     [("tests/test_link.py", "../elsewhere/test_real.py")], ("tests",), "", 0, ["tests/test_a.py::test_ok"],
     ["warning: test file tests/test_link.py is not collected: it is a symbolic link"]),
    ("linked folder", {"tests/test_a.py": PASSING, "shared/test_s.py": PASSING},
     [("tests/linked", "../shared")], ("tests",), "", 0, ["tests/test_a.py::test_ok"],
     ["warning: tests/linked is not searched: it is a symbolic link to a directory"]),
    ("link to a helper is not named", {"tests/test_a.py": PASSING, "lib/helper.py": "X = 1\n"},
     [("tests/helper.py", "../lib/helper.py")], ("tests",), "", 0, ["tests/test_a.py::test_ok"], []),
    ("virtual environment named env", {"tests/test_a.py": PASSING, "env/pyvenv.cfg": "home = /usr\n",
                                       f"env/{SITE}": BROKEN}, [], (".",), "", 0, ["tests/test_a.py::test_ok"], []),
    ("virtual environment with norecursedirs emptied", {"tests/test_a.py": PASSING,
                                                        "tests/sandbox/pyvenv.cfg": "home = /usr\n",
                                                        f"tests/sandbox/{SITE}": BROKEN},
     [], ("tests",), "norecursedirs = []\n", 0, ["tests/test_a.py::test_ok"], []),
    ("tox and nox folders", {"tests/test_a.py": PASSING, f".tox/py314/{SITE}": BROKEN,
                             f".nox/tests/{SITE}": BROKEN}, [], (".",), "norecursedirs = []\n", 0,
     ["tests/test_a.py::test_ok"], []),
    ("link to a virtual environment is not named", {"tests/test_a.py": PASSING, "real_env/pyvenv.cfg": "x\n"},
     [("tests/venv_link", "../real_env")], ("tests",), "", 0, ["tests/test_a.py::test_ok"], []),
    ("one testpaths entry missing", {"tests/test_a.py": PASSING}, [], ("tests", "nope"), "", 0,
     ["tests/test_a.py::test_ok"], ["warning: testpaths entry nope does not exist"]),
    ("every testpaths entry missing", {"tests/test_a.py": PASSING}, [], ("nope", "gone/sub"), "", 4, [],
     ["error: no such path", "  nope\n", "  gone/sub\n", "usage error"]),
]


@pytest.mark.parametrize("case,files,links,testpaths,extra,status,ids,texts", CASES, ids=[c[0] for c in CASES])
def test_the_walk_names_what_it_leaves_out(cli, tmp_path, case, files, links, testpaths, extra, status, ids, texts):
    root = build(tmp_path, files, links, testpaths, extra)
    for attempt in ("cold", "warm"):
        r, got = run(cli, root)
        assert (r.returncode, got) == (status, ids), (attempt, r.stdout, r.stderr)
        for text in texts:
            assert text in r.stderr, (attempt, text, r.stderr)
        if not texts:
            assert "warning" not in r.stderr, (attempt, r.stderr)


def test_missing_testpaths_do_not_matter_when_paths_are_given(cli, tmp_path):
    root = build(tmp_path, {"tests/test_a.py": PASSING}, testpaths=("nope",))
    r, got = run(cli, root, "tests")
    assert (r.returncode, got) == (0, ["tests/test_a.py::test_ok"]), r.stdout + r.stderr
    assert "nope" not in r.stderr
