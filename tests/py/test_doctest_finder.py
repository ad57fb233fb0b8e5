"""Doctests are the ones `doctest.DocTestFinder` finds in the imported module: definitions under `if`
and `try`, nested classes, `__doc__` set afterwards, `__test__` and wrappers that carry a docstring
of their own all run; a malformed example is a collection error, never skipped."""

import json

import pytest

# (case, module source, status, the doctest ids and their outcomes)
CASES = [
    ("definition under if", 'if True:\n    def f():\n        """\n        >>> 1 + 1\n        2\n        """\n',
     0, {"f": "passed"}),
    ("definition under try",
     'try:\n    import json\nexcept ImportError:\n    pass\nelse:\n    def g():\n        """\n'
     "        >>> 2 * 3\n        7\n        \"\"\"\n", 1, {"g": "failed"}),
    ("nested class", 'class Outer:\n    class Inner:\n        def deep(self):\n            """\n'
     "            >>> 'x'.upper()\n            'X'\n            \"\"\"\n", 0, {"Outer.Inner.deep": "passed"}),
    ("__doc__ set afterwards", "def h():\n    pass\n\n\nh.__doc__ = '''\n>>> 40 + 2\n41\n'''\n", 1, {"h": "failed"}),
    ("__test__ entries", "__test__ = {'sums': '''\n>>> 1 + 2\n3\n''', 'bad': '''\n>>> 1\n2\n'''}\n", 1,
     {"__test__.sums": "passed", "__test__.bad": "failed"}),
    ("wrapper with a docstring of its own",
     "def deco(fn):\n    def wrapper():\n        return fn()\n    wrapper.__doc__ = fn.__doc__\n    return wrapper\n\n\n"
     '@deco\ndef wrapped():\n    """\n    >>> 5\n    6\n    """\n', 1, {"wrapped": "failed"}),
    ("module docstring", '"""\n>>> 3\n3\n"""\n', 0, {"": "passed"}),
]


def project(tmp_path, source):
    root = (tmp_path / "p").resolve()
    (root / "pkg").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vornale]\n\n[tool.vornale.doctest]\nscope = "public"\n')
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "mod.py").write_text(source)
    return root


def outcomes(cli, root, *args):
    report = root / "r.json"
    report.unlink(missing_ok=True)
    r = cli("run", *args, "--json", str(report), cwd=root)
    tests = json.loads(report.read_text())["results"]["tests"]
    return r, {t["name"].split("<doctest>mod", 1)[1].lstrip("."): t["status"] for t in tests if "<doctest>" in t["name"]}


@pytest.mark.parametrize("mode", [["--serial"], ["--workers", "2"]], ids=["serial", "workers"])
@pytest.mark.parametrize("case,source,status,expected", CASES, ids=[c[0] for c in CASES])
def test_doctests_are_what_the_finder_finds(cli, tmp_path, mode, case, source, status, expected):
    root = project(tmp_path, source)
    for attempt in ("cold", "warm"):
        r, got = outcomes(cli, root, *mode)
        assert (r.returncode, got) == (status, expected), (attempt, r.stdout, r.stderr)


def test_a_malformed_example_is_a_collection_error(cli, tmp_path):
    root = project(tmp_path, 'def f():\n    """\n    >>>1 + 1\n    2\n    """\n\n\ndef g():\n    """\n    >>> 1\n    1\n    """\n')
    for attempt in ("cold", "warm"):
        r = cli("run", "--serial", cwd=root)
        assert r.returncode == 3, (attempt, r.stdout, r.stderr)
        assert "lacks blank after >>>" in r.stdout, (attempt, r.stdout)
