"""Discovery and the static pre-scan, end to end through `vornale run`."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest


def _git_init(root: Path) -> None:
    (root / "tests" / "gitignore.txt").rename(root / "tests" / ".gitignore")
    subprocess.run(["git", "init", "-q", str(root)], check=True)


def _debug_events(output: str, message: str) -> list[str]:
    return [line for line in output.splitlines() if message in line]


def _skipped_paths(output: str) -> set[str]:
    found = set()
    for line in _debug_events(output, "prescan: no tests, skipping"):
        m = re.search(r"path\S*=(\S+)", line)
        if m:
            found.add(Path(m.group(1)).name)
    return found


def test_prescan_reports_its_work_at_debug_level(project, cli):
    root = project("discovery_rules")
    _git_init(root)
    result = cli("run", cwd=root, env={"SPDLOG_LEVEL": "debug", "NO_COLOR": "1"})
    out = result.stdout + result.stderr
    # util.py does not match the name patterns; test_helpers_only.py has no tests.
    assert _skipped_paths(out) == {"test_helpers_only.py"}
    done = _debug_events(out, "prescan done")
    assert len(done) == 1
    # test_a, .hidden/test_h, x_test, helpers_only, sub/test_broken, sub/test_w; not build/, gen/ (git), skip/.
    assert re.search(r"files\S*=6\b", done[0]), done[0]
    assert re.search(r"modules\S*=5\b", done[0]), done[0]


def test_gitignore_needs_a_repository_and_can_be_switched_off(project, cli):
    root = project("discovery_rules")
    (root / "tests" / "gitignore.txt").rename(root / "tests" / ".gitignore")
    # Outside a repository the .gitignore is not read: gen/ is walked.
    out = cli("run", cwd=root, env={"SPDLOG_LEVEL": "debug"})
    assert re.search(r"files\S*=7\b", _debug_events(out.stdout + out.stderr, "prescan done")[0])
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    out = cli("--no-use-gitignore", "run", cwd=root, env={"SPDLOG_LEVEL": "debug"})
    assert re.search(r"files\S*=7\b", _debug_events(out.stdout + out.stderr, "prescan done")[0])


def test_bad_name_pattern_is_a_usage_error(tmp_path, cli):
    (tmp_path / "pyproject.toml").write_text('[tool.vornale]\npython_files = ["test_*.py", "test_[a.py"]\n')
    (tmp_path / "test_a.py").write_text("def test_a():\n    pass\n")
    result = cli("run", cwd=tmp_path)
    assert result.returncode == 4
    assert result.stderr == (
        "error: invalid glob pattern in python_files: "
        "error parsing glob 'test_[a.py': unclosed character class; missing ']'\n"
    )


def test_missing_paths_are_a_usage_error(tmp_path, cli):
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    result = cli("run", "nope1", "nope2", cwd=tmp_path)
    assert result.returncode == 4
    assert result.stderr == (
        "error: no such path\n  nope1\n  nope2\n\n"
        "A path that does not exist is a usage error, not an empty run.\n"
        "Nothing ran. See docs/user/reference/exit-codes.md.\n"
    )


def test_missing_stdlib_names_give_a_warning(tmp_path, child_env):
    import subprocess
    import sys

    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "test_star.py").write_text("from os.path import *\n\ndef test_a():\n    assert join\n")
    script = (
        "import sys\n"
        "del sys.stdlib_module_names\n"
        "from _vornale import run\n"
        "sys.exit(run(['run']))\n"
    )
    env = child_env({"SPDLOG_LEVEL": "warn", "NO_COLOR": "1"})
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=120)
    out = result.stdout + result.stderr
    assert "sys.stdlib_module_names unavailable — lazy collection disabled for this run" in out
    assert "AttributeError" in out


def test_non_utf8_paths_are_skipped_with_a_warning(tmp_path, cli):
    import os

    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "test_ok.py").write_text("def test_a():\n    pass\n")
    os.mkdir(os.fsencode(tests) + b"/odd\xff")
    with open(os.fsencode(tests) + b"/test_\xfe.py", "w") as f:
        f.write("def test_b():\n    pass\n")
    with open(os.fsencode(tests) + b"/odd\xff/conftest.py", "w") as f:
        f.write("")
    result = cli("run", "tests", cwd=tmp_path, env={"SPDLOG_LEVEL": "_vornale::collector=warn,"
                                                    "_vornale::pipeline::transitions::files_collected=debug"})
    out = result.stdout + result.stderr
    assert "skipping non-UTF-8 test file path" in out
    assert "skipping non-UTF-8 conftest path" in out
    assert "\\xfe" in out
    assert re.search(r"files\S*=1\b", _debug_events(out, "prescan done")[0])


@pytest.mark.parametrize(
    "block",
    [
        "for backend in ('pg',):\n    def test_hidden():\n        assert False\n",
        "for backend in ():\n    pass\nelse:\n    def test_hidden():\n        assert False\n",
        "ready = False\nwhile not ready:\n    ready = True\n    class TestHidden:\n        def test_m(self):\n"
        "            assert False\n",
        "import sys\nmatch sys.platform:\n    case _:\n        def test_hidden():\n            assert False\n",
        "import contextlib\nwith contextlib.suppress(ImportError):\n    if True:\n        def test_hidden():\n"
        "            assert False\n",
        "try:\n    pass\nfinally:\n    def test_hidden():\n        assert False\n",
    ],
    ids=["for", "for-else", "while", "match", "with-if", "try-finally"],
)
def test_tests_defined_in_top_level_blocks_are_run(tmp_path, cli, block):
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "test_blocks.py").write_text(block)
    for args in ([], ["-E", "!mark(slow)"]):
        result = cli("run", "--serial", *args, cwd=tmp_path)
        assert result.returncode == 1, result.stdout + result.stderr
        assert "1 failed" in result.stdout
