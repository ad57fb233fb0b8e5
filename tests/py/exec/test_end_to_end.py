"""The executor and the worker behind the command line: a serial run and a run on workers agree,
tests that print change nothing, and `vornale debug` stops in the debugger."""

from __future__ import annotations

import json

import pytest


def outcomes_of(report) -> dict[str, tuple[str, str]]:
    tests = json.loads(report.read_text())["results"]["tests"]
    return {t["name"]: (t["status"], t.get("message", "")) for t in tests}


def test_serial_and_worker_runs_give_the_same_outcomes(project, cli):
    root = project("pyexec_outcomes")
    serial = cli("run", "--serial", "--json", str(root / "serial.json"), cwd=root)
    workers = cli("run", "-n", "2", "--json", str(root / "workers.json"), cwd=root)
    assert (serial.returncode, workers.returncode) == (1, 1), serial.stderr + workers.stderr
    assert outcomes_of(root / "serial.json") == outcomes_of(root / "workers.json")
    for run in (serial, workers):
        assert "12 failed · 2 xpassed · 2 timeouts · 6 passed · 2 skipped · 1 xfailed · 1 warning" in run.stdout
        assert "      │  - left:  1\n      │  + right: 2\n" in run.stdout


def test_printing_tests_change_nothing_on_workers(project, cli):
    root = project("pyexec_worker")
    serial = cli("run", "--serial", "--json", str(root / "serial.json"), cwd=root)
    workers = cli("run", "-n", "2", "--json", str(root / "workers.json"), cwd=root)
    assert (serial.returncode, workers.returncode) == (1, 1)
    outcomes = outcomes_of(root / "workers.json")
    assert outcomes == outcomes_of(root / "serial.json")
    assert sorted(status for status, _ in outcomes.values()) == ["failed"] + ["passed"] * 5
    assert "fake::x" not in json.dumps(outcomes)
    # What the tests printed reached the terminal through standard error.
    assert workers.stderr.count('"node_id":"fake::x"') == 3
    assert "  1 failed · 5 passed\n" in workers.stdout


def test_debug_stops_at_a_failure_with_piped_commands(project, cli):
    root = project("pyexec_outcomes")
    run = cli("debug", "tests/test_outcomes.py::test_fail_compare", cwd=root,
                      input="p x * 10\ncontinue\n")
    assert "test_outcomes.py(24)test_fail_compare()\n-> assert x == 2\n(Pdb) 10\n" in run.stdout
    assert "  1 failed\n" in run.stdout


def test_debug_always_stops_before_the_test(project, cli):
    root = project("pyexec_outcomes")
    run = cli("debug", "--always", "tests/test_outcomes.py::test_pass", cwd=root,
                      input="p sum(numbers)\ncontinue\n")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "test_outcomes.py(16)test_pass()\n-> total = sum(numbers)\n(Pdb) 6\n" in run.stdout


@pytest.mark.parametrize("test, first_stop", [
    ("test_pass", "test_outcomes.py(16)test_pass()"),
    ("test_async_pass", "test_outcomes.py(87)test_async_pass()"),
])
def test_one_quit_ends_debugging_the_test(project, cli, test, first_stop):
    """`q` at the first prompt ends the debugging of that test: pdb does not stop again in the
    runner's own frames to show how the quit came about."""
    root = project("pyexec_outcomes")
    run = cli("debug", "--always", f"tests/test_outcomes.py::{test}", cwd=root, input="q\n")
    shown = run.stdout + run.stderr
    assert run.stdout.count("(Pdb)") == 1, shown
    assert run.returncode == 2 and "interrupted (quit from the debugger)" in run.stdout, shown
    assert "_runners" not in shown and "DebuggerQuit" not in shown, shown
    assert first_stop in run.stdout, shown

