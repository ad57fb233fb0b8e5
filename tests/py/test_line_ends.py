"""Line ends and coding declarations are read as CPython reads them, a lone CR included: the pre-scan
and the loader accept exactly the files CPython compiles, in the encoding it reads them in."""

import json

import pytest

LATIN = b"S = '\xe9'\n"

# (case, the test file's bytes, status, reported ids, text the output holds)
CASES = [
    ("CR-only file with encoding=None", b"# c\rdef f(encoding=None):\r    return encoding\r\r"
     b"def test_x():\r    assert f() is None\r", 0, ["tests/test_m.py::test_x"], ""),
    ("CR-only declaration on line 2", b"#!python\r# coding: latin-1\rS = '\xe9'\r"
     b"def test_x():\r    assert S == '\\u00e9'\r", 0, ["tests/test_m.py::test_x"], ""),
    ("CRLF declaration on line 2", b"#!python\r\n# coding: latin-1\r\nS = '\xe9'\r\n"
     b"def test_x():\r\n    assert S == '\\u00e9'\r\n", 0, ["tests/test_m.py::test_x"], ""),
    ("declaration after an empty name", b"# coding: # coding: latin-1\rS = '\xe9'\r"
     b"def test_x():\r    assert S == '\\u00e9'\r", 0, ["tests/test_m.py::test_x"], ""),
    ("CR-only declaration on line 3 does not count", b"#!python\r#\r# coding: latin-1\rS = '\xe9'\r"
     b"def test_x():\r    assert True\r", 3, [], "tests/test_m.py"),
    ("CR-only declaration after code does not count", b"X = 1\r# coding: latin-1\rS = '\xe9'\r"
     b"def test_x():\r    assert True\r", 3, [], "tests/test_m.py"),
    ("CR-only unknown encoding", b"# coding: bogus\rdef test_x():\r    assert True\r", 3, [], "bogus"),
    ("byte-order mark with another encoding", b"\xef\xbb\xbf# coding: latin-1\rdef test_x():\r    assert True\r",
     3, [], "tests/test_m.py"),
    ("byte-order mark with UTF-8 declared", b"\xef\xbb\xbf# coding: utf-8\rdef test_x():\r    assert True\r",
     0, ["tests/test_m.py::test_x"], ""),
]


@pytest.mark.parametrize("case,source,status,ids,text", CASES, ids=[c[0] for c in CASES])
def test_files_are_read_as_cpython_reads_them(cli, tmp_path, case, source, status, ids, text):
    try:
        compile(source, "t.py", "exec")
        compiles = True
    except SyntaxError:
        compiles = False
    assert compiles == (status == 0), "the case no longer matches CPython's verdict"
    root = (tmp_path / "p").resolve()
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vornale]\ntestpaths = ["tests"]\n')
    (root / "tests" / "test_m.py").write_bytes(source)
    for attempt in ("cold", "warm"):
        report = root / "r.json"
        report.unlink(missing_ok=True)
        r = cli("run", "--serial", "--json", str(report), cwd=root)
        tests = json.loads(report.read_text())["results"]["tests"]
        got = sorted(t["name"] for t in tests if t["status"] == "passed")
        assert (r.returncode, got) == (status, ids), (attempt, r.stdout, r.stderr)
        assert text in r.stdout, (attempt, r.stdout)
    # The static view lists the test exactly when CPython compiles the file.
    listed = cli("query", "tests", cwd=root)
    assert ("test_m.py::test_x" in listed.stdout) == compiles, listed.stdout + listed.stderr
