"""CPython's verdict is the only verdict: files it compiles are read statically, files it refuses are
collection errors, whatever shortcut would otherwise have left them out."""

from __future__ import annotations

import os
import re
import shutil
from pathlib import Path

import pytest

GOOD = "def test_good():\n    assert True\n"


def _project(tmp_path: Path, files: dict[str, bytes | str]) -> Path:
    root = tmp_path / "proj"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vornale]\nmarkers = ["slow: takes long"]\n')
    for name, content in files.items():
        data = content.encode() if isinstance(content, str) else content
        (root / "tests" / name).write_bytes(data)
    return root


def _listed(result) -> set[str]:
    return {line.strip().split("::", 1)[1] for line in result.stdout.splitlines() if "::" in line}


# Files CPython refuses, in its parser or only in its compiler; none shows a test to the pre-scan or
# holds one the filters below would keep.
REFUSED = {
    "return_at_top": "x = 1\nreturn x\n",
    "future_not_first": "import os\nfrom __future__ import annotations\n",
    "duplicate_argument": "def helper(a, a):\n    pass\n",
    "py2_raise": 'raise E, "x"\n',
    "keyword_then_positional": "f(a=1, b)\n",
    "walrus_statement": "x := 1\n",
    "bad_conversion": "x = f'{x!z}'\n",
    "except_tuple_as": "try:\n    pass\nexcept A, B as e:\n    pass\n",
    "test_after_break": "def test_x():\n    pass\nbreak\n",
    # Refused by the compiler in what an assert rewrite carries over into code of its own.
    "test_then_yield_in_assert": "def test_x():\n    pass\nassert (yield)\n",
    "test_then_await_in_assert": "def test_x():\n    pass\nassert (await f())\n",
    "test_then_nonlocal": "def test_x():\n    pass\nnonlocal x\nassert x\n",
}


@pytest.mark.parametrize("name", sorted(REFUSED))
@pytest.mark.parametrize("how", ["plain", "expression", "node_id_glob"])
def test_a_file_cpython_refuses_is_a_collection_error(tmp_path, cli, name, how):
    root = _project(tmp_path, {"test_good.py": GOOD, f"test_{name}.py": REFUSED[name]})
    args = {"plain": [], "expression": ["-E", "name(good)"], "node_id_glob": ["tests/test_*.py::test_good"]}[how]
    result = cli("run", *args, cwd=root, env={"NO_COLOR": "1"})
    out = result.stdout + result.stderr
    assert result.returncode == 3, out
    assert f"test_{name}.py" in out and "SyntaxError" in out, out


def _compile_checks(result) -> int:
    found = re.findall(r"filtered by prescan metadata.*compile_checks\S*=(\d+)", result.stderr)
    assert len(found) == 1, result.stdout + result.stderr
    return int(found[0])


@pytest.mark.parametrize("bytecode", ["written", "off"])
def test_a_file_the_scan_compiled_is_left_out_without_compiling_it_again(tmp_path, cli, bytecode):
    other = "def test_other():\n    assert 1 + 1 == 2\n"
    root = _project(tmp_path, {"test_good.py": GOOD, "test_other.py": other})
    env = {"NO_COLOR": "1", "SPDLOG_LEVEL": "info", "PYTHONDONTWRITEBYTECODE": "1" if bytecode == "off" else ""}

    def selected(scan_cache: bool, code_cache: bool):
        if not scan_cache:
            shutil.rmtree(root / ".vornale_cache", ignore_errors=True)
        if not code_cache:
            shutil.rmtree(root / "tests" / "__pycache__", ignore_errors=True)
            shutil.rmtree(root / ".vornale_cache", ignore_errors=True)
        result = cli("run", "-E", "name(good)", cwd=root, env=env)
        assert result.returncode == 0 and "1 passed" in result.stdout, result.stdout + result.stderr
        return _compile_checks(result)

    # A fresh clone: the scan compiled test_other.py's code, which settles that CPython compiles it.
    assert selected(scan_cache=False, code_cache=False) == 0
    # The scan's cache gone, the stored code left (where bytecode is written): it was compiled once.
    assert selected(scan_cache=False, code_cache=True) == 0
    # Warm: the scan's cache keeps the verdict.
    assert selected(scan_cache=True, code_cache=True) == 0


def test_last_failed_keeps_a_file_broken_since(tmp_path, cli):
    root = _project(tmp_path, {"test_a.py": "def test_a():\n    assert False\n", "test_b.py": GOOD})
    first = cli("run", cwd=root, env={"NO_COLOR": "1"})
    assert first.returncode == 1, first.stdout + first.stderr
    broken = root / "tests" / "test_b.py"
    broken.write_text(GOOD + "return 1\n")
    # A clearly newer file, whatever the module cache compares.
    os.utime(broken, (broken.stat().st_atime + 10, broken.stat().st_mtime + 10))
    again = cli("run", "--lf", cwd=root, env={"NO_COLOR": "1"})
    out = again.stdout + again.stderr
    assert again.returncode == 3, out
    assert "test_b.py" in out and "'return' outside function" in out, out


# Files CPython accepts that a stricter or older grammar would refuse: their tests are listed and run.
ACCEPTED = {
    "continuation_less_indented": "def test_a():\n    t = (1 +\n2)\n    assert t == 3\n",
    "commented_decorator": "import functools\n@functools.wraps(print)\n    # @skipped\ndef helper(): pass\n"
                           "def test_a():\n    assert True\n",
    "type_param_default": "def f[T = int](x: T) -> T:\n    return x\ndef test_a():\n    assert f(1) == 1\n",
    "except_star_list": "def test_a():\n    try:\n        raise ExceptionGroup('g', [ValueError()])\n"
                        "    except* ValueError, TypeError:\n        pass\n",
    "lone_cr": "def test_a():\r    assert True\r",
    "deep_indent": "def test_a():\n    if True:\n" + " " * 256 + "assert True\n",
    "long_chain": "def test_a():\n    assert " + " + ".join(["1"] * 1000) + " == 1000\n",
}


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_files_cpython_accepts_are_read_and_run(tmp_path, cli, name):
    root = _project(tmp_path, {f"test_{name}.py": ACCEPTED[name]})
    listed = cli("query", "tests", cwd=root, env={"NO_COLOR": "1"})
    assert _listed(listed) == {"test_a"}, listed.stdout + listed.stderr
    ran = cli("run", cwd=root, env={"NO_COLOR": "1"})
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert "1 passed" in ran.stdout + ran.stderr


@pytest.mark.parametrize("encoding", ["latin-1", "cp1252"])
def test_declared_encodings_are_honoured_by_the_scan_and_the_loader(tmp_path, cli, encoding):
    text = "é€" if encoding == "cp1252" else "éü"
    source = (f"# -*- coding: {encoding} -*-\nimport vornale as vor\n\n"
              f"@vor.mark.slow\ndef test_text():\n    '''Checks {text}.'''\n    assert '{text}' == {text!r}\n"
              f"    assert test_text.__doc__ == 'Checks {text}.'\n")
    root = _project(tmp_path, {"test_enc.py": source.encode(encoding)})
    listed = cli("query", "tests", "-E", "mark(slow)", cwd=root, env={"NO_COLOR": "1"})
    assert _listed(listed) == {"test_text"}, listed.stdout + listed.stderr
    ran = cli("run", "-E", "mark(slow)", cwd=root, env={"NO_COLOR": "1"})
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert "1 passed" in ran.stdout + ran.stderr


def test_a_large_suite_is_scanned_on_the_pool_and_exits_cleanly(tmp_path, cli):
    # Enough source to start the parser's sub-interpreters; they end with the run, silently.
    body = "".join(f"def test_{j}():\n    assert {j} == {j}\n\n" for j in range(200))
    files = {f"test_m{i}.py": body for i in range(60)}
    files["test_zz_broken.py"] = "x = 1\nreturn x\n"
    root = _project(tmp_path, files)
    listed = cli("query", "tests", cwd=root, env={"NO_COLOR": "1"})
    assert len(listed.stdout.splitlines()) == 60 * 200, listed.stderr
    ran = cli("run", "-E", "name(test_7)", cwd=root, env={"NO_COLOR": "1"})
    out = ran.stdout + ran.stderr
    assert ran.returncode == 3 and "test_zz_broken.py" in out, out
    assert "subinterpreter" not in out and "Fatal" not in out, out
