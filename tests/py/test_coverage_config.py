"""`--cov` measures as the project configured coverage.py: the same settings file coverage.py reads
(`.coveragerc`, `setup.cfg`, `tox.ini` or `pyproject.toml`), paths in it taken against the root
directory whatever the current directory, and the same lines and branches as
`coverage run -m pytest` on the same project."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON = Path(sys.executable)

CALC = """\
def sign(x):
    if x > 0:
        return 1
    if x < 0:
        return -1
    return 0


def never():  # pragma: no cover
    return 42


def unused():
    return 1
"""

TESTS = """\
from pkg import calc, skipped


def test_sign():
    assert calc.sign(5) == 1
    assert calc.sign(0) == 0
    assert skipped.VALUE == 1
"""

# The same settings in each of the files coverage.py reads, in its own spelling for each.
INI = """\
[{run}]
branch = True
source = pkg
omit = pkg/skipped.py
{extra_run}
[{report}]
exclude_lines =
    pragma: no cover
    def unused
{extra_report}
"""
TOML = """\
[tool.coverage.run]
branch = true
source = ["pkg"]
omit = ["pkg/skipped.py"]
{extra_run}
[tool.coverage.report]
exclude_lines = ["pragma: no cover", "def unused"]
{extra_report}
"""


def write_settings(root: Path, kind: str, extra_run: str = "", extra_report: str = "") -> None:
    pyproject = "[tool.vornale]\n"
    if kind == "pyproject.toml":
        pyproject += "\n" + TOML.format(extra_run=extra_run, extra_report=extra_report)
    elif kind == ".coveragerc":
        (root / kind).write_text(INI.format(run="run", report="report", extra_run=extra_run, extra_report=extra_report))
    else:
        (root / kind).write_text(INI.format(run="coverage:run", report="coverage:report", extra_run=extra_run,
                                            extra_report=extra_report))
    (root / "pyproject.toml").write_text(pyproject)


@pytest.fixture
def covered_project(tmp_path):
    root = tmp_path / "proj"
    (root / "pkg").mkdir(parents=True)
    (root / "tests").mkdir()
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "calc.py").write_text(CALC)
    (root / "pkg" / "skipped.py").write_text("VALUE = 1\n\n\ndef f():\n    return 2\n")
    (root / "tests" / "test_calc.py").write_text(TESTS)
    return root


def coverage_cli(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(PYTHON), "-m", "coverage", *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def by_file(report: dict, root: Path) -> dict[str, dict]:
    """The measured files by their path relative to the root, with what the comparison looks at."""
    out = {}
    for name, data in report["files"].items():
        path = Path(name) if Path(name).is_absolute() else (root / name)
        summary = data["summary"]
        out[path.resolve().relative_to(root.resolve()).as_posix()] = {
            "executed": data["executed_lines"], "missing": data["missing_lines"], "excluded": data["excluded_lines"],
            "branches": (summary.get("num_branches"), summary.get("covered_branches")),
            "missing_branches": data.get("missing_branches"),
        }
    return out


def reference(root: Path) -> dict[str, dict]:
    """What coverage.py measures running pytest on the project, with the same settings."""
    ran = coverage_cli("run", "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests", cwd=root)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    written = coverage_cli("json", "-o", str(root / "reference.json"), cwd=root)
    assert written.returncode == 0, written.stdout + written.stderr
    files = by_file(json.loads((root / "reference.json").read_text()), root)
    (root / "reference.json").unlink()
    (root / ".coverage").unlink()
    return files


@pytest.mark.parametrize("kind", ["pyproject.toml", ".coveragerc", "setup.cfg", "tox.ini"])
def test_the_projects_settings_measure_what_coverage_run_pytest_measures(covered_project, cli, kind):
    root = covered_project
    write_settings(root, kind)
    expected = reference(root)
    assert set(expected) == {"pkg/__init__.py", "pkg/calc.py"}, "the settings were read by coverage.py itself"
    assert expected["pkg/calc.py"]["branches"][0], "branches are measured"
    # From a subdirectory: the settings' relative paths still mean the root's.
    r = cli("run", "--cov", "--cov-report", "json", cwd=root / "tests")
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"coverage JSON report written to {root}/coverage.json" in r.stdout
    assert by_file(json.loads((root / "coverage.json").read_text()), root) == expected


def test_include_instead_of_source_and_the_term_report(covered_project, cli):
    root = covered_project
    (root / "pyproject.toml").write_text('[tool.vornale]\n\n[tool.coverage.run]\ninclude = ["pkg/calc.py"]\n')
    r = cli("run", "--cov", cwd=root / "pkg")
    assert r.returncode == 0, r.stdout + r.stderr
    # coverage.py names the files relative to the current directory, as it does itself.
    rows = [line.split()[0] for line in r.stdout.splitlines() if line.endswith("%") and not line.startswith("TOTAL")]
    assert rows == ["calc.py"], r.stdout


def test_a_total_under_fail_under_fails_the_run_with_coverages_message(covered_project, cli):
    root = covered_project
    write_settings(root, "pyproject.toml", extra_report="fail_under = 95")
    ran = coverage_cli("run", "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests", cwd=root)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    peer = coverage_cli("report", cwd=root)
    assert peer.returncode == 2
    (message,) = [line for line in peer.stdout.splitlines() if line.startswith("Coverage failure:")]
    (root / ".coverage").unlink()

    for fmt in ("term", "json", "none"):
        r = cli("run", "--cov", "--cov-report", fmt, cwd=root)
        assert r.returncode == 1, (fmt, r.stdout + r.stderr)
        assert message in r.stdout.splitlines(), (fmt, r.stdout)
        assert "1 passed" in r.stdout

    write_settings(root, "pyproject.toml", extra_report="fail_under = 50")
    r = cli("run", "--cov", cwd=root)
    assert r.returncode == 0 and "Coverage failure" not in r.stdout, r.stdout


def test_report_none_keeps_the_data_file_for_coverage_py(covered_project, cli):
    root = covered_project
    write_settings(root, "setup.cfg")
    r = cli("run", "--cov", "--cov-report", "none", "-n", "2", cwd=root / "tests")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (root / ".coverage").is_file()
    assert not list(root.glob(".coverage.*")), "one combined file, no parallel pieces left"
    shown = coverage_cli("json", "-o", str(root / "kept.json"), cwd=root)
    assert shown.returncode == 0, shown.stdout + shown.stderr
    kept = by_file(json.loads((root / "kept.json").read_text()), root)
    (root / "kept.json").unlink()
    (root / ".coverage").unlink()
    assert kept == reference(root)


def kept_data(root: Path, data_file: Path) -> dict[str, dict]:
    """What coverage.py itself reads from a data file the run left, by file."""
    shown = coverage_cli("json", "--data-file", str(data_file), "-o", str(root / "kept.json"), cwd=root)
    assert shown.returncode == 0, shown.stdout + shown.stderr
    kept = by_file(json.loads((root / "kept.json").read_text()), root)
    (root / "kept.json").unlink()
    return kept


_REFERENCE: list[dict] = []


# Every report kind, in-process and with workers, with the default data file and one the project
# names (relative to the root, found from a subdirectory): coverage.py's own commands read the data
# after the run.
@pytest.mark.parametrize("fmt, mode, data_file", [
    ("term", ["--serial"], None),
    ("term", ["-n", "2"], "cov/run.db"),
    ("xml", ["--serial"], "cov/run.db"),
    ("xml", ["-n", "2"], None),
    ("json", ["--serial"], None),
    ("json", ["-n", "2"], "cov/run.db"),
    ("html", ["--serial"], "cov/run.db"),
    ("html", ["-n", "2"], None),
])
def test_every_report_kind_keeps_the_data_file(covered_project, cli, fmt, mode, data_file):
    root = covered_project
    if not _REFERENCE:
        write_settings(root, "pyproject.toml")
        _REFERENCE.append(reference(root))
    extra_run = f'data_file = "{data_file}"' if data_file else ""
    write_settings(root, "pyproject.toml", extra_run=extra_run)
    r = cli("run", "--cov", "--cov-report", fmt, *mode, cwd=root / "tests")
    assert r.returncode == 0, r.stdout + r.stderr
    kept = root / (data_file or ".coverage")
    assert kept.is_file(), (fmt, mode, sorted(p.name for p in kept.parent.iterdir()))
    assert not list(kept.parent.glob(kept.name + ".*")), "one combined file, no parallel pieces left"
    assert not (root / "tests" / ".coverage").exists()
    shown = coverage_cli("report", "--data-file", str(kept), cwd=root)
    assert shown.returncode == 0 and "pkg/calc.py" in shown.stdout, shown.stdout + shown.stderr
    assert kept_data(root, kept) == _REFERENCE[0]


def test_parallel_settings_keep_the_data_as_a_piece_for_coverage_combine(covered_project, cli):
    root = covered_project
    write_settings(root, "pyproject.toml", extra_run="parallel = true")
    expected = reference_combined(root)
    for mode in (["--serial"], ["-n", "2"]):
        r = cli("run", "--cov", *mode, cwd=root)
        assert r.returncode == 0, r.stdout + r.stderr
    pieces = list(root.glob(".coverage.*"))
    assert len(pieces) == 2 and not (root / ".coverage").exists(), pieces
    combined = coverage_cli("combine", cwd=root)
    assert combined.returncode == 0, combined.stdout + combined.stderr
    assert kept_data(root, root / ".coverage") == expected


def reference_combined(root: Path) -> dict[str, dict]:
    """coverage.py's own measurement of the project in parallel mode, combined."""
    ran = coverage_cli("run", "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests", cwd=root)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert coverage_cli("combine", cwd=root).returncode == 0
    files = kept_data(root, root / ".coverage")
    (root / ".coverage").unlink()
    return files


def test_a_run_that_measures_nothing_leaves_no_earlier_data_behind(covered_project, cli):
    root = covered_project
    write_settings(root, "setup.cfg")
    assert cli("run", "--cov", cwd=root).returncode == 0
    assert (root / ".coverage").is_file()
    # Now only a folder no test imports is measured.
    (root / "unused").mkdir()
    (root / "unused" / "mod.py").write_text("VALUE = 1\n")
    (root / "setup.cfg").write_text("[coverage:run]\ninclude = unused/*\n")
    r = cli("run", "--cov", "--cov-report", "xml", cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "coverage: no data" in r.stdout
    assert not (root / ".coverage").exists(), "the earlier run's data would pass for this run's"


def test_a_broken_settings_file_is_a_clear_error(covered_project, cli):
    root = covered_project
    (root / ".coveragerc").write_text("[run]\nbranch = maybe\n")
    r = cli("run", "--cov", cwd=root)
    assert r.returncode == 4, r.stdout + r.stderr
    assert r.stderr.startswith("error: ConfigError: ") and f"{root}/.coveragerc" in r.stderr, r.stderr


def test_report_none_writes_through_a_data_file_link(covered_project, cli, tmp_path):
    root = covered_project
    write_settings(root, "setup.cfg")
    expected = reference(root)
    kept = tmp_path / "elsewhere" / "kept.coverage"
    kept.parent.mkdir()
    (root / ".coverage").symlink_to(kept)
    r = cli("run", "--cov", "--cov-report", "none", cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (root / ".coverage").is_symlink(), "the link the project put there stays"
    assert kept.is_file()
    shown = coverage_cli("json", "--data-file", str(kept), "-o", str(tmp_path / "kept.json"), cwd=root)
    assert shown.returncode == 0, shown.stdout + shown.stderr
    assert by_file(json.loads((tmp_path / "kept.json").read_text()), root) == expected
    assert not [p for p in kept.parent.iterdir() if p != kept], "no temporary file is left"
