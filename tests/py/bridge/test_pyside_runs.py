"""`vornale run` over sample projects: the core collects and runs real items through the Python side."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[3] / "examples"


def _events(path: Path) -> dict[str, list[str]]:
    by_pid: dict[str, list[str]] = {}
    for line in path.read_text().splitlines():
        pid, text = line.split(" ", 1)
        by_pid.setdefault(pid, []).append(text)
    return by_pid


def _check_nesting(events: list[str]) -> None:
    """Every instance is torn down before the next one of its fixture is built, and inner lifetimes end
    before the outer ones they use."""
    open_now: list[str] = []
    for event in events:
        kind, name = event.split()
        if kind == "up":
            assert name not in open_now, events
            open_now.append(name)
        else:
            assert open_now and open_now[-1] == name, events
            open_now.pop()
    assert open_now == [], events


def test_fixture_lifetimes_serial(project, cli):
    root = project("pyside_lifetimes")
    result = cli("run", "--serial", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    [events] = _events(root / "fixture-log.txt").values()
    _check_nesting(events)
    assert events.count("up server") == 1 and events[-1] == "down server"
    assert events.count("up table") == 2 and events.count("up schema") == 1 and events.count("up row") == 6
    assert events.index("down schema") > max(i for i, e in enumerate(events) if e == "down table")


def test_fixture_lifetimes_in_workers(project, cli):
    root = project("pyside_lifetimes")
    result = cli("run", "-n", "2", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    per_process = _events(root / "fixture-log.txt")
    for events in per_process.values():
        # A worker ends the modules of a task together after the task's last test, so two module
        # instances may be alive at once there; every instance is still torn down exactly once.
        for name in ("server", "pool", "schema", "table", "row"):
            assert events.count(f"up {name}") == events.count(f"down {name}"), events
        assert events.count("up server") == 1 and events[-1] == "down server"
    assert sum(e.count("up row") for e in per_process.values()) == 6
    assert sum(e.count("up schema") for e in per_process.values()) == 1  # the package stays on one worker


def test_demo_shows_its_one_failure(tmp_path, cli):
    import shutil

    root = tmp_path / "demo"
    shutil.copytree(EXAMPLES / "demo", root, ignore=shutil.ignore_patterns("__pycache__", ".vornale_cache"))
    result = cli("run", "--serial", cwd=root)
    output = result.stdout + result.stderr
    assert result.returncode == 1, output
    assert "test_total_of_widgets" in output
    assert re.search(r"left:\s+3750", output) and re.search(r"right:\s+3700", output), output
    assert re.search(r"\b20 passed\b", output), output


def test_coverage_combines_the_workers_measurements(project, cli):
    root = project("pyside_cov")
    for args in (["--serial"], ["-n", "2"]):
        result = cli("run", "--cov", *args, cwd=root)
        assert result.returncode == 0, result.stdout + result.stderr
        # Only `return "polygon"` (line 6) never runs.
        assert re.search(r"shapes\.py\s+6\s+1\s+83%\s+6", result.stdout), (args, result.stdout)
        # The pieces of the workers are combined into the one data file the run leaves.
        assert (root / ".coverage").is_file() and not list(root.glob(".coverage.*")), args
        kept = subprocess.run([sys.executable, "-m", "coverage", "report", "-m"], cwd=root, capture_output=True,
                              text=True, timeout=120)
        assert re.search(r"shapes\.py\s+6\s+1\s+83%\s+6", kept.stdout), (args, kept.stdout + kept.stderr)
        (root / ".coverage").unlink()


def test_coverage_without_project_files_says_so(project, cli):
    root = project("pyside_cov")
    (root / "shapes.py").rename(root / "tests" / "test_helpers_shapes.py")
    for module in (root / "tests").glob("test_shapes_*.py"):
        module.write_text("def test_nothing():\n    pass\n")
    result = cli("run", "--cov", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "coverage: no data — no project file under" in result.stdout
