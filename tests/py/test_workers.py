"""Runs on worker interpreters against the same runs in the calling interpreter."""

from __future__ import annotations

import json
from pathlib import Path



def rel(node_id: str) -> str:
    """The node id from the tests folder on, whether discovery gave it absolute or relative."""
    return node_id[node_id.index("tests/"):]


def outcomes(cli, root: Path, *args: str) -> tuple[int, dict[str, str], str]:
    report = root / "report.json"
    result = cli("run", *args, "--json", str(report), cwd=root)
    data = json.loads(report.read_text())
    tests = {rel(t["name"]): t["status"] for t in data["results"]["tests"]}
    summary = [line for line in result.stdout.splitlines() if line.startswith("  ") and ("passed" in line or "failed" in line)]
    return result.returncode, tests, summary[-1] if summary else result.stdout


def test_workers_and_serial_agree_on_a_mixed_project(project, cli):
    root = project("exec_mixed")
    serial = outcomes(cli, root, "--serial")
    parallel = outcomes(cli, root, "-n", "4")
    assert serial[0] == parallel[0] == 1
    assert serial[1] == parallel[1]
    assert serial[2] == parallel[2]
    # Lines a test prints, JSON-looking ones included, change nothing.
    assert "tests/test_prints.py::test_ghost" not in parallel[1]
    assert parallel[1]["tests/test_prints.py::test_prints_json"] == "passed"
    assert len(parallel[1]) == 24


def test_failure_limit_under_workers_exits_2(project, cli):
    root = project("exec_mixed")
    result = cli("run", "-n", "2", "-x", cwd=root)
    assert result.returncode == 2, result.stdout + result.stderr
    serial = cli("run", "--serial", "-x", cwd=root)
    assert serial.returncode == 2


def test_a_crashed_worker_costs_only_its_unanswered_tests(project, cli):
    root = project("exec_crash")
    result = cli("run", "-n", "2", cwd=root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "tests/test_crash.py::test_die" in result.stdout
    assert "Worker subprocess exited unexpectedly" in result.stdout
    assert "  1 error · 3 passed" in result.stdout
    # The parallel context of a worker result is shown beside the failure.
    assert "  worker #" in result.stdout


def test_verbose_prints_the_scheduling_lines(project, cli):
    root = project("exec_mixed")
    # Without timings the pre-scan's cost weights give the estimate.
    auto = cli("run", "-v", cwd=root)
    assert "scheduling: strategy LongestFirst\nscheduling: serial (est. " in auto.stderr
    assert "ms <= spawn overhead 250ms x " in auto.stderr
    serial = cli("run", "--serial", "-v", cwd=root)
    assert "scheduling: strategy LongestFirst\nscheduling: serial (--serial flag)\n" in serial.stderr
    parallel = cli("run", "-n", "2", "-v", cwd=root)
    assert "scheduling: parallel (explicit --workers)\nscheduling: 2 workers (explicit --workers 2)\n" in parallel.stderr
    quiet = cli("run", "-n", "2", cwd=root)
    assert "scheduling:" not in quiet.stderr
