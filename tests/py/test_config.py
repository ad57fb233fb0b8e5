"""[tool.vornale] end to end: refusals end the run with status 4, from the root or below it."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest


ALL_KEYS = (
    "`testpaths`, `python_files`, `norecursedirs`, `markers`, `timeout`, `cache_max_age`, `min_parallel_tests`, "
    "`timeout_multiplier`, `spawn_overhead_ms`, `strict`, `workers`, `schedule`, `failed`, `tb`, `verbosity`, "
    "`maxfail`, `durations`, `serial`, `color`, `plugins`, `plugin_settings`, `async_backend`, `affected_base`, "
    "`retries`, `retries_delay`, `keep_tmp`, `auto_arrange`, `show_locals`, `show_internals`, `use_gitignore`, "
    "`doctest`, `inspect_timeout`"
)


def write_table(root: Path, body: str) -> None:
    (root / "pyproject.toml").write_text(f'[project]\nname = "x"\n\n[tool.vornale]\n{body}\n')


@pytest.mark.parametrize(
    ("body", "error"),
    [
        ("doctest_modules = true\ntimout = 1",
         "`tool.vornale.doctest_modules` is no longer supported; move settings under [tool.vornale.doctest] instead\n"),
        ("timout = 5", f"unknown field `timout`, expected one of {ALL_KEYS}\n\n"),
        ('tb = "Line"', "unknown variant `Line`, expected one of `detail`, `line`, `no`\nin `tb`\n\n"),
        ('workers = "4"', 'expected "auto", got "4"\nin `workers`\n\n'),
        ('failed = "last"', "unknown variant `last`, expected `only` or `first`\nin `failed`\n\n"),
        ('[tool.vornale.doctest]\nskip = ["../x.py"]',
         "entry '../x.py' must not contain '..' components\nin `doctest.skip`\n\n"),
    ],
)
@pytest.mark.parametrize("where", [".", "tests/unit"])
@pytest.mark.parametrize("command", [[], ["query", "tests"], ["inspect"], ["tests/unit/test_one.py"]])
def test_bad_table_ends_with_status_4(cli, project, body, error, where, command):
    root = project("config_basic")
    write_table(root, body)
    args = list(command)
    if args and args[0].startswith("tests/") and where != ".":
        args = ["test_one.py"]  # a bare file name: the root search starts at the current directory
    result = cli(*args, cwd=root / where)
    assert result.returncode == 4
    assert result.stdout == ""
    assert result.stderr == f"error: {root / 'pyproject.toml'}: {error}"


@pytest.mark.parametrize("command", [["env"], ["completions", "bash"], ["--version"], ["run", "--tb", "x"]])
def test_commands_that_never_read_the_table(cli, project, command):
    root = project("config_basic")
    write_table(root, "bogus = 1")
    result = cli(*command, cwd=root)
    assert "bogus" not in result.stderr


def test_missing_paths_are_refused_before_the_table_is_read(cli, project):
    root = project("config_basic")
    write_table(root, "bogus = 1")
    result = cli("tests/nothing_here.py", cwd=root)
    assert result.returncode == 4
    assert result.stderr.startswith("error: no such path\n  tests/nothing_here.py\n")


def test_relative_targets_are_taken_from_the_current_directory(cli, project):
    root = project("config_basic")
    # From tests/, "unit" exists where the user stands, although the root has no "unit" directory.
    assert cli("unit", cwd=root / "tests").returncode != 4
    result = cli("tests/unit", cwd=root / "tests")
    assert result.returncode == 4
    assert result.stderr.startswith("error: no such path\n  tests/unit\n")


def test_syntax_error_warns_and_runs_with_defaults(cli, project):
    root = project("config_basic")
    (root / "pyproject.toml").write_text("[tool.vornale]\ntimeout = 1\ntimeout = 2\n")
    result = cli("query", "tests", "--count", cwd=root / "tests")
    assert result.returncode != 4
    first = result.stderr.splitlines()[0]
    assert first.startswith(f"warning: {root / 'pyproject.toml'}: pyproject.toml parse failed")


def test_refusal_returns_4_to_the_host_with_streams_flushed(project):
    root = project("config_basic")
    write_table(root, "bogus = 1")
    code = ("import sys, _vornale\n"
            "print('kept'); sys.stderr.write('also kept\\n')\n"
            "try:\n"
            "    status = _vornale.run([])\n"
            "finally:\n"
            "    print('finally ran')\n"
            "print('status', status)\n"
            "print('second', _vornale.run(['query', 'tests', '--count']))\n")
    result = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "kept\nfinally ran\nstatus 4\nsecond 4\n"
    assert result.stderr.startswith("also kept\nerror: ")
    assert result.stderr.count("unknown field `bogus`") == 2


@pytest.mark.parametrize(
    ("content", "offset"),
    [
        (b"[tool.vornale]\ntimeout = 1\n# caf\xe9\n", 32),
        (b"\xff\xfe[tool.vornale]\n", 0),
        # A three-byte character cut short.
        (b"[tool.vornale]\nx = '\xe2\x82'", 20),
    ],
)
@pytest.mark.parametrize("command", [["query", "tests", "--count"], ["run", "-q"]])
def test_file_that_is_not_utf8_warns_like_invalid_toml(cli, project, content, offset, command):
    root = project("config_basic")
    (root / "pyproject.toml").write_bytes(content)
    result = cli(*command, cwd=root / "tests")
    assert result.returncode != 4, result.stderr
    assert result.stderr.splitlines()[0] == (
        f"warning: {root / 'pyproject.toml'}: pyproject.toml parse failed — running with default vornale config: "
        f"invalid UTF-8 at byte offset {offset}")
