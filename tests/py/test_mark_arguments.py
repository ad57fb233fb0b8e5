"""Mark arguments are honoured or refused: a skip or xfail condition and the exceptions an xfail expects
decide the outcome, and an argument a built-in mark does not take fails the collection naming it."""

import json

import pytest

HEADER = "import sys\nimport vornale as vor\n\n"


def outcomes(cli, root, *args):
    """The run's exit status and each reported test's outcome, by node id (as the JSON report reads)."""
    report = root / "r.json"
    report.unlink(missing_ok=True)
    r = cli("run", "--json", str(report), *args, cwd=root)
    tests = json.loads(report.read_text())["results"]["tests"] if report.exists() else []
    return r, {t["name"]: t.get("rawStatus", t["status"]) for t in tests}


def project(tmp_path, body, markers=()):
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    listed = ", ".join(f'"{m}: a mark"' for m in markers)
    (root / "pyproject.toml").write_text(f'[tool.vornale]\ntestpaths = ["tests"]\nmarkers = [{listed}]\n')
    (root / "tests" / "test_m.py").write_text(HEADER + body)
    return root.resolve()


ID = "tests/test_m.py::test_x"

# (form, test body, the outcome the report gives, the run's status)
HONOURED = [
    ("skip false condition runs the test", '@vor.mark.skip(False, reason="never")\ndef test_x():\n    assert False\n',
     "failed", 1),
    ("skip true condition skips", '@vor.mark.skip(sys.platform == "linux", reason="here")\ndef test_x():\n'
     "    assert False\n", "skipped", 0),
    ("skip condition by keyword", '@vor.mark.skip(condition=False, reason="r")\ndef test_x():\n    assert False\n',
     "failed", 1),
    ("skip with reason text only", '@vor.mark.skip("because")\ndef test_x():\n    assert False\n', "skipped", 0),
    ("bare skip", "@vor.mark.skip\ndef test_x():\n    assert False\n", "skipped", 0),
    ("xfail false condition fails", '@vor.mark.xfail(sys.platform == "win32", reason="windows")\ndef test_x():\n'
     "    assert False\n", "failed", 1),
    ("xfail false condition passes plainly", '@vor.mark.xfail(False, reason="r", strict=True)\ndef test_x():\n'
     "    pass\n", "passed", 0),
    ("xfail true condition", '@vor.mark.xfail(True, reason="r")\ndef test_x():\n    assert False\n', "xfailed", 0),
    ("xfail raises the expected type", '@vor.mark.xfail(raises=ValueError, reason="r")\ndef test_x():\n'
     '    raise ValueError("v")\n', "xfailed", 0),
    ("xfail raises a subclass", '@vor.mark.xfail(raises=LookupError, reason="r")\ndef test_x():\n'
     "    {}['k']\n", "xfailed", 0),
    ("xfail raises another type", '@vor.mark.xfail(raises=ValueError, reason="r")\ndef test_x():\n'
     '    raise AttributeError("a")\n', "failed", 1),
    ("xfail raises a tuple", '@vor.mark.xfail(raises=(KeyError, AttributeError), reason="r")\ndef test_x():\n'
     '    raise AttributeError("a")\n', "xfailed", 0),
    ("xfail raises, assertion fails", '@vor.mark.xfail(raises=ValueError, reason="r")\ndef test_x():\n'
     "    assert 1 == 2\n", "failed", 1),
    ("strict xfail passing", '@vor.mark.xfail(reason="r", strict=True)\ndef test_x():\n    pass\n', "xpassed", 1),
    ("class mark with false condition", '@vor.mark.skip(False, reason="r")\nclass TestK:\n'
     "    def test_x(self):\n        assert False\n", "failed", 1),
    ("module mark with false condition", 'vor_mark = vor.mark.skip(False, reason="r")\n\ndef test_x():\n'
     "    assert False\n", "failed", 1),
    ("second skip applies", '@vor.mark.skip(False, reason="a")\n@vor.mark.skip(True, reason="b")\n'
     "def test_x():\n    assert False\n", "skipped", 0),
]


@pytest.mark.parametrize("mode", [["--serial"], ["--workers", "2"]], ids=["serial", "workers"])
@pytest.mark.parametrize("form,body,outcome,status", HONOURED, ids=[case[0] for case in HONOURED])
def test_conditions_and_raises_decide_the_outcome(cli, tmp_path, mode, form, body, outcome, status):
    root = project(tmp_path, body)
    test_id = "tests/test_m.py::TestK::test_x" if "class TestK" in body else ID
    for run in ("cold", "warm"):
        r, got = outcomes(cli, root, *mode)
        assert (r.returncode, got) == (status, {test_id: outcome}), (run, r.stdout, r.stderr)


# (form, test body, text the collection error must hold)
REFUSED = [
    ("unknown skip keyword", '@vor.mark.skip(reason="r", when=True)\ndef test_x():\n    pass\n', "'when'"),
    ("xfail run keyword", '@vor.mark.xfail(reason="r", run=False)\ndef test_x():\n    pass\n', "'run'"),
    ("timeout unknown keyword", "@vor.mark.timeout(5, method='thread')\ndef test_x():\n    pass\n", "'method'"),
    ("inprocess with an argument", "@vor.mark.inprocess(True)\ndef test_x():\n    pass\n", "inprocess takes no"),
    ("skip with three positionals", '@vor.mark.skip(True, "r", 3)\ndef test_x():\n    pass\n', "at most 2"),
    ("condition given twice", '@vor.mark.skip(True, condition=False)\ndef test_x():\n    pass\n',
     "multiple values for argument 'condition'"),
    ("condition as text", '@vor.mark.skip("sys.platform == \'linux\'", reason="r")\ndef test_x():\n    pass\n',
     "not as the text"),
    ("raises not an exception", '@vor.mark.xfail(raises="ValueError")\ndef test_x():\n    pass\n', "raises=..."),
    ("exception class as the argument", "@vor.mark.xfail(ValueError)\ndef test_x():\n    raise ValueError\n",
     "raises=ValueError"),
    ("module mark with unknown keyword", 'vor_mark = vor.mark.xfail(reason="r", bogus=1)\n\ndef test_x():\n'
     "    pass\n", "'bogus'"),
]


@pytest.mark.parametrize("form,body,text", REFUSED, ids=[case[0] for case in REFUSED])
def test_arguments_a_mark_does_not_take_are_collection_errors(cli, tmp_path, form, body, text):
    root = project(tmp_path, body)
    for run in ("cold", "warm"):
        r, got = outcomes(cli, root, "--serial")
        assert r.returncode == 3, (run, r.stdout, r.stderr)
        assert text in r.stdout + r.stderr, (run, r.stdout, r.stderr)
        assert ID not in got


@pytest.mark.parametrize("registered", [(), ("skipif",)], ids=["unregistered", "registered"])
def test_skipif_is_refused_with_a_pointer_to_skip(cli, tmp_path, registered):
    body = '@vor.mark.skipif(sys.platform == "linux", reason="r")\ndef test_x():\n    assert False\n'
    root = project(tmp_path, body, markers=registered)
    for run in ("cold", "warm"):
        r, got = outcomes(cli, root, "--serial")
        assert r.returncode == 3, (run, r.stdout, r.stderr)
        out = r.stdout + r.stderr
        assert "unknown marker 'skipif'" in out and "vor.mark.skip(condition, reason=" in out, out
        assert "register it" not in out


def test_custom_marks_keep_their_arguments(cli, tmp_path):
    body = '@vor.mark.slow(3, level="x")\ndef test_x():\n    pass\n'
    root = project(tmp_path, body, markers=("slow",))
    r, got = outcomes(cli, root, "--serial", "-E", "mark(slow)")
    assert (r.returncode, got) == (0, {ID: "passed"}), r.stdout + r.stderr
