"""A test whose last outcome failed the run is a last failure: a strict unexpected pass is run
again by --lf and first by --ff, like any other failure."""

from __future__ import annotations

import json

import pytest

from project_files import write_project

PLANS = [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers")]

STRICT_XPASS = {
    "tests/test_a.py": (
        "import vornale as vor\n\n"
        "@vor.mark.xfail(strict=True)\n"
        "def test_strict_xpass():\n    pass\n\n"
        "@vor.mark.xfail\n"
        "def test_loose_xpass():\n    pass\n\n"
        "def test_fails():\n    assert FIXED\n\n"
        "def test_passes():\n    pass\n"
    ),
    "tests/test_b.py": "".join(f"def test_b{i}():\n    pass\n\n" for i in range(4)),
    "tests/conftest.py": "import builtins\nbuiltins.FIXED = False\n",
}


def timing_outcomes(root):
    """Each test's last outcome in the timing cache, by test name."""
    document = json.loads((root / ".vornale_cache" / "timings.json").read_text())
    found = {}

    def visit(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if isinstance(value, dict) and "last_outcome" in value:
                    found[key.split("::")[-1]] = value["last_outcome"]
                else:
                    visit(value)

    visit(document)
    return found


@pytest.mark.parametrize("plan", PLANS)
def test_strict_xpass_is_a_last_failure(tmp_path, cli, plan):
    root = write_project(tmp_path / "p", STRICT_XPASS)
    first = cli("run", *plan, cwd=root)
    assert first.returncode == 1, first.stdout + first.stderr
    outcomes = timing_outcomes(root)
    assert outcomes["test_strict_xpass"] == "failed"
    assert outcomes["test_loose_xpass"] == "xpassed"

    # The plain failure is mended; the strict unexpected pass still fails the run.
    (root / "tests" / "conftest.py").write_text("import builtins\nbuiltins.FIXED = True\n")
    again = cli("run", *plan, "--lf", "-v", cwd=root)
    assert again.returncode == 1, again.stdout + again.stderr
    assert "test_strict_xpass" in again.stdout
    assert "test_b0" not in again.stdout and "test_passes" not in again.stdout

    first_first = cli("run", *plan, "--ff", "-v", "--json", "r.json", cwd=root)
    assert first_first.returncode == 1, first_first.stdout + first_first.stderr
    report = json.loads((root / "r.json").read_text())
    names = [t["name"].split("::")[-1] for t in report["results"]["tests"]]
    assert "test_strict_xpass" in names and len(names) == 8
