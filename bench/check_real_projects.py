"""The real projects of bench_real_projects.py run as CI jobs run them: every test must end as under
pytest with coverage on and with reports written into folders that do not exist yet.

Not a timing: for each project, a fresh clone (no caches, no __pycache__) and then a warm one, each of
`--cov` under `--serial`, `-n 2` and the automatic plan, with `--junit-xml` and `--json` into new
folders below the tree. Each run must leave both reports and a coverage data file that `coverage
report` reads, and its JUnit outcomes must equal those of one `pytest` run. Exits 1 if any differ.
Arguments: project names (default: all).
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_real_projects import (  # noqa: E402
    PROJECTS,
    Project,
    junit_outcomes,
    prepared_tree,
    python_path,
    wanted_projects,
)
from bench_vs_pytest import PY, PYTEST, VORNALE, run_once  # noqa: E402

PLANS = (("--serial", ["--serial"]), ("-n 2", ["-n", "2"]), ("auto", []))


def check(project: Project, work: Path) -> bool:
    root, site = prepared_tree(project, work)
    paths = list(project.paths)
    ok = True
    with python_path(site, root, project):
        pytest_report = work / f"{project.name}-pytest.xml"
        run_once([*PYTEST, "-q", "-o", "addopts=", *paths, "--junit-xml", str(pytest_report)], root, fresh=True)
        expected = junit_outcomes(pytest_report)
        print(f"{project.name}: {len(expected)} tests under pytest", flush=True)
        for state in ("fresh", "warm"):
            for label, plan in PLANS:
                folder = root / "reports" / state / label.replace(" ", "")
                shutil.rmtree(root / "reports", ignore_errors=True)
                junit, report = folder / "ci" / "junit.xml", folder / "json" / "run.json"
                data = root / ".coverage"
                data.unlink(missing_ok=True)
                out = run_once([VORNALE, "run", *plan, "--cov", *paths, "--junit-xml", str(junit),
                                   "--json", str(report)], root, fresh=state == "fresh")[1]
                problems = []
                if not junit.exists() or not report.exists():
                    problems.append("a report is missing")
                else:
                    json.loads(report.read_text())
                    got = junit_outcomes(junit)
                    differ = sorted(t for t in got.keys() | expected.keys() if got.get(t) != expected.get(t))
                    if differ:
                        problems.append(f"{len(differ)} test(s) differ from pytest, e.g. " + "; ".join(
                            f"{t} (vornale {got.get(t, 'absent')}, pytest {expected.get(t, 'absent')})"
                            for t in differ[:5]))
                read = subprocess.run([PY, "-m", "coverage", "report", "--data-file", str(data)], cwd=root,
                                      capture_output=True, text=True)
                if read.returncode != 0 or "TOTAL" not in read.stdout:
                    problems.append(f"coverage report could not read the data: {read.stderr.strip()[-200:]}")
                ok = ok and not problems
                print(f"  {state:5} {label:8} --cov: " + ("; ".join(problems) if problems else
                                                          "reports written, data read, every test as under pytest")
                      + ("" if not problems else f"\n{out[-1500:]}"), flush=True)
    return ok


def main() -> int:
    wanted = wanted_projects(sys.argv[1:])
    if wanted is None:
        return 2
    failed = []
    with tempfile.TemporaryDirectory(prefix="vornale-modes-") as tmp:
        for project in PROJECTS:
            if project.name in wanted and not check(project, Path(tmp)):
                failed.append(project.name)
    if failed:
        print(f"differ or fail on: {', '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
