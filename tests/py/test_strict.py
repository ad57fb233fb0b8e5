"""Strict mode end to end: abort prints the violations and ends with status 3 (with report files
under `run`), enforce fails the offending tests and lists the suite-level ones, off changes nothing."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

RULE = "═" * 80


def pad(node_id: str) -> str:
    return node_id.ljust(60)


def abort_text(lines: list[str]) -> str:
    body = "".join(f"  {line}\n" for line in lines)
    return f"\nSTRICT VIOLATIONS\n{RULE}\n{body}strict violations found — aborting (exit 3)\n"


def violations(root: Path) -> dict[str, str]:
    a = f"{root}/tests/test_a.py"
    return {
        "slow": 'markers["slow"]   no description',
        "bare": f"{pad(a + '::test_bare')}  bare-assert        lines 7, 9",
        "method": f"{pad(a + '::TestK::test_method')}  bare-assert        line 14",
        "unused": f"{pad(f'{root}/tests/conftest.py::spare')}  unused-fixture   spare",
    }


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        # Configuration violations come first; a violation that names no test (a fixture) is listed too.
        (["--strict"], ["slow", "bare", "method", "unused"]),
        (["--strict=abort"], ["slow", "bare", "method", "unused"]),
        # Only collected files are scanned, and whatever narrows the collection skips the
        # unused-fixture check: `letter` is used by test_b.py alone.
        (["--strict", "tests/test_b.py"], ["slow"]),
        (["--strict", "tests/test_a.py"], ["slow", "bare", "method"]),
        (["--strict", "tests/test_a.py::test_clean"], ["slow", "bare", "method"]),
        (["--strict", "tests/test_*.py::test_clean"], ["slow", "bare", "method"]),
        (["--strict", "-E", "source(test_a)"], ["slow", "bare", "method"]),
        (["--strict", "--lf"], ["slow", "bare", "method"]),
        # --lf with no failures on record runs the whole suite.
        (["--strict", "--lf", "--no-failures"], ["slow", "bare", "method", "unused"]),
    ],
)
def test_abort_lists_every_violation(project, cli, args, expected):
    root = project("strict_basic")
    if "--lf" in args:
        failures = [] if "--no-failures" in args else [f"{root}/tests/test_a.py::test_clean"]
        args = [a for a in args if a != "--no-failures"]
        cache = {"version": 2, "modules": {}, "timings": {
            nid: {"duration_ms": 1.0, "age": 0, "last_outcome": "failed", "flaky_count": 0} for nid in failures}}
        (root / ".vornale_cache").mkdir(exist_ok=True)
        (root / ".vornale_cache" / "timings.json").write_text(json.dumps(cache))
    r = cli(*args, cwd=root)
    assert r.returncode == 3, r.stderr
    texts = violations(root)
    assert r.stdout == abort_text([texts[k] for k in expected])


def test_abort_from_the_configuration_and_off_on_the_command_line(project, cli):
    root = project("strict_basic")
    with open(root / "pyproject.toml", "a") as f:
        f.write('strict = "abort"\n')
    assert cli(cwd=root).returncode == 3
    r = cli("--strict=off", cwd=root)
    assert r.returncode == 0, r.stdout
    assert "STRICT" not in r.stdout


def test_abort_writes_one_failed_report_entry_per_violation(project, cli):
    root = project("strict_basic")
    r = cli("run", "--strict", "--json", "r.json", "--junit-xml", "r.xml", cwd=root)
    assert r.returncode == 3, r.stderr
    texts = violations(root)
    tests = json.loads((root / "r.json").read_text())["results"]["tests"]
    got = {t["name"]: (t["status"], t["message"]) for t in tests}
    assert got == {
        "<strict>": ("failed", texts["slow"]),
        "tests/test_a.py::test_bare": ("failed", texts["bare"]),
        "tests/test_a.py::TestK::test_method": ("failed", texts["method"]),
        "tests/conftest.py::spare": ("failed", texts["unused"]),
    }
    xml = (root / "r.xml").read_text()
    assert 'tests="4" failures="4"' in xml
    assert '<testcase classname="" name="&lt;strict&gt;" time="0.000">' in xml


def test_abort_without_violations_runs_the_suite(project, cli):
    root = project("strict_basic")
    (root / "pyproject.toml").write_text('[tool.vornale]\nmarkers = ["db: database tests"]\n')
    (root / "tests" / "test_a.py").unlink()
    (root / "tests" / "conftest.py").write_text(
        "import vornale as vor\n\n\n@vor.fixture\ndef letter() -> str:\n    return 'b'\n")
    r = cli("--strict", cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 passed" in r.stdout
    assert "STRICT" not in r.stdout


def test_enforce_fails_offending_tests_and_lists_suite_lines(project, cli):
    root = project("strict_basic")
    r = cli("--strict=enforce", "--color", "never", cwd=root)
    assert r.returncode == 1, r.stderr
    a = f"{root}/tests/test_a.py"
    assert r.stdout == (
        "collected 4 items\n\n"
        "EE..\n"
        "\nFAILURES " + "═" * 72 + "\n"
        f"ERROR   {a}::test_bare\n"
        "      └ strict: bare assert on lines 7, 9\n"
        "\n"
        f"ERROR   {a}::TestK::test_method\n"
        "      └ strict: bare assert on line 14\n"
        "\n"
        "\nSTRICT " + "═" * 73 + "\n"
        '  markers["slow"]   no description\n'
        f"\n{RULE}\n  2 errors · 2 passed\n{RULE}\n"
    ), r.stdout
    # The unused fixture names no test: nothing fails for it and it is not listed.
    assert "spare" not in r.stdout


def test_enforce_suite_violation_alone_fails_the_run(project, cli):
    root = project("strict_basic")
    r = cli("--strict=enforce", "tests/test_b.py", cwd=root)
    assert r.returncode == 1
    assert '  markers["slow"]   no description\n' in r.stdout
    assert "1 passed" in r.stdout


@pytest.mark.parametrize("args", [[], ["--strict=off"]])
def test_off_runs_everything(project, cli, args):
    root = project("strict_basic")
    r = cli(*args, cwd=root)
    assert r.returncode == 0, r.stdout
    assert "4 passed" in r.stdout
    assert "STRICT" not in r.stdout


def test_debug_follows_the_configured_mode(project, cli):
    root = project("strict_basic")
    with open(root / "pyproject.toml", "a") as f:
        f.write('strict = "abort"\n')
    r = cli("debug", cwd=root, input="")
    assert r.returncode == 3, r.stderr
    assert r.stdout == abort_text(list(violations(root).values()))
