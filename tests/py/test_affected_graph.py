"""`--affected` never drops a test it could have seen: imports are followed transitively, relative and
by literal name, fixture homes and package files reach the tests below them, any pyproject.toml
switches the filter off, renames count under both paths, and a changed data file runs everything."""

import json
import os
import subprocess

import pytest

GIT_ENV = {
    "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
    "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid",
    "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
}

FILES = {
    "pyproject.toml": '[tool.vornale]\ntestpaths = ["tests"]\n',
    "README.md": "# project\n",
    "sub/pyproject.toml": "[project]\nname = 'sub'\n",
    "app/__init__.py": "",
    "app/a.py": "from . import b\n\nA = b.B\n",
    "app/b.py": "from lib import deep\n\nB = deep.D\n",
    "app/c.py": "C = 1\n",
    "app/unused.py": "U = 1\n",
    "app/data/table.json": "{}\n",
    "lib/deep.py": "D = 1\n",
    "tests/test_chain.py": "import app.a\n\n\ndef test_chain():\n    assert app.a.A == 1\n",
    "tests/test_literal.py": ("import importlib\n\n\ndef test_literal():\n"
                              "    assert importlib.import_module('app.c').C == 1\n"),
    "tests/test_plain.py": "def test_plain():\n    assert True\n",
    "tests/sub/__fixtures__.py": "import vornale as vor\n\n\n@vor.fixture\ndef value() -> int:\n    return 2\n",
    "tests/sub/test_fix.py": "import vornale as vor\n\n\ndef test_fix(value: vor.Fixture[int]):\n    assert value == 2\n",
    "tests/pkgtests/__init__.py": "",
    "tests/pkgtests/helper.py": "H = 1\n",
    "tests/pkgtests/test_inpkg.py": "from . import helper\n\n\ndef test_inpkg():\n    assert helper.H == 1\n",
}

ALL = {"test_chain", "test_literal", "test_plain", "test_fix", "test_inpkg"}


def git(root, *args):
    subprocess.run(["git", *args], cwd=root, check=True, capture_output=True, env={**os.environ, **GIT_ENV})


@pytest.fixture
def repo(tmp_path):
    root = (tmp_path / "p").resolve()
    for rel, text in FILES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "start")
    return root


def ran(cli, root):
    report = root.parent / "r.json"
    report.unlink(missing_ok=True)
    r = cli("run", "--serial", "--affected", "--json", str(report), cwd=root)
    names = {t["name"].rpartition("::")[2] for t in json.loads(report.read_text())["results"]["tests"]}
    return r, names


def append(root, rel, text="\n# changed\n"):
    with open(root / rel, "a") as handle:
        handle.write(text)


def rename(root, old, new):
    git(root, "mv", old, new)


# (case, the change, the tests that must run)
CASES = [
    ("transitive through a relative import", lambda r: append(r, "lib/deep.py"), {"test_chain"}),
    ("literal import_module", lambda r: append(r, "app/c.py"), {"test_literal"}),
    ("a module nobody imports", lambda r: append(r, "app/unused.py"), set()),
    ("package file", lambda r: append(r, "app/__init__.py"), {"test_chain", "test_literal"}),
    ("fixture home", lambda r: append(r, "tests/sub/__fixtures__.py"), {"test_fix"}),
    ("relative import inside a test package", lambda r: append(r, "tests/pkgtests/helper.py"), {"test_inpkg"}),
    ("test package file", lambda r: append(r, "tests/pkgtests/__init__.py"), {"test_inpkg"}),
    ("sub-project's pyproject.toml", lambda r: append(r, "sub/pyproject.toml"), ALL),
    ("data file", lambda r: append(r, "app/data/table.json", " "), ALL),
    ("documentation", lambda r: append(r, "README.md"), set()),
    ("renamed module", lambda r: rename(r, "app/c.py", "app/c2.py"), {"test_literal"}),
    ("renamed into place", lambda r: (rename(r, "app/c.py", "app/old_c.py"), rename(r, "app/unused.py", "app/c.py")),
     {"test_literal"}),
]


@pytest.mark.parametrize("case,change,expected", CASES, ids=[c[0] for c in CASES])
def test_affected_selects_every_test_that_can_see_the_change(cli, repo, case, change, expected):
    change(repo)
    for attempt in ("cold", "warm"):
        r, names = ran(cli, repo)
        assert names == expected, (attempt, r.stdout, r.stderr)
        failed = case.startswith("renamed")  # the test's module went away, or holds other code now
        assert r.returncode == (1 if failed else 0), (attempt, r.stdout, r.stderr)


def test_a_computed_import_selects_its_importers_on_any_python_change(cli, repo):
    (repo / "app" / "loader.py").write_text("import importlib\n\n\ndef load(name):\n    return importlib.import_module(name)\n")
    (repo / "tests" / "test_loader.py").write_text("from app import loader\n\n\ndef test_loader():\n"
                                                    "    assert loader.load('app.unused').U == 1\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "loader")
    append(repo, "app/unused.py")
    r, names = ran(cli, repo)
    assert names == {"test_loader"}, r.stdout + r.stderr
