"""What share of real projects' test files stays static: the files whose tests the pre-scan proves
from their text, which selection, node ids, `--lf` and the module cache may narrow before any import.

Projects: the source distributions of bench_real_projects.py and a few more, each an exact release
checked against a pinned sha256, fetched once into ~/.cache/vornale-dev/real-projects/ (nothing is
installed: the pre-scan imports nothing). For each project, `vornale query tests` over its test paths
in a fresh copy of the tree lists the files with tests; each file's "static reading" debug event says
whether it is static (a build without that event names each file that is not in a warning instead).
The table shows the files with tests, how many are static, and that share.

A file that loses the status loses narrowing, never a result: it is imported before selection.

To compare two builds, name the other one's interpreter in VORNALE_OTHER_PYTHON (a Python whose
`vornale` package is the other build, e.g. a venv of an earlier commit): the table then shows both.
Arguments: project names (default all).
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_real_projects import PROJECTS as RUN_PROJECTS  # noqa: E402
from bench_real_projects import Project, fetch  # noqa: E402

_MORE = (
    Project("more-itertools", "10.5.0", "5482bfef7849c25dc3c6dd53a6173ae4795da2a41a80faea6700d9f5846c5da6",
            "iterator recipes: two large test files of many small classes", ("tests",)),
    Project("python-dateutil", "2.9.0.post0", "37dd54208da7e1cd875388217d5e00ebd4179249f90fb72437e91a35459a0ad3",
            "date utilities: shared helpers and unittest classes",
            ("tests",)),
    Project("click", "8.1.7", "ca9853ad459e787e2192211578cc907e7594e294c7ccc834310722b41b9ca6de",
            "a CLI library: many small tests, pytest fixtures and parametrize", ("tests",)),
    Project("packaging", "24.1", "026ed72c8ed3fcce5bf8950572258698927fd1dbda10a5e981cdf0ac37f4f002",
            "a parser of versions and markers: large parametrized tables", ("tests",)),
    Project("jinja2", "3.1.4", "4a3aee7acbbe7303aede8e9648d13b8bf88a429282aa6122a993f0ac800cb369",
            "a template engine: test classes, fixtures and a shared test package", ("tests",)),
)
# Each project once: the run benchmark's own release where it has one.
PROJECTS = (*RUN_PROJECTS, *(p for p in _MORE if p.name not in {r.name for r in RUN_PROJECTS}))

WARNING = re.compile(r"^warning: (.+?): only its import tells its tests")
READING = re.compile(r"static reading path=(\S+)(?: elapsed_us=\S+)?(?: tests=([0-9]+))? not_static=(.*)$")


def share(python: str, root: Path, paths: tuple[str, ...]) -> tuple[int, int]:
    """(files with tests, static files) as `vornale query tests` of `python`'s build tells them."""
    shutil.rmtree(root / ".vornale_cache", ignore_errors=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("SPDLOG_")}
    env.update(NO_COLOR="1", SPDLOG_LEVEL="_vornale::prescan=debug")
    done = subprocess.run([python, "-m", "vornale", "query", "tests", *paths], cwd=root, env=env,
                          capture_output=True, text=True, timeout=600)
    # A file the query imports may fail to (its project's dependencies are not installed): status 3.
    if done.returncode not in (0, 3, 5):
        raise SystemExit(f"vornale query tests failed in {root} (status {done.returncode}):\n{done.stderr[-2000:]}")
    listed = {line.split("::", 1)[0] for line in done.stdout.splitlines() if "::" in line}
    unproven = {m.group(1) for line in done.stderr.splitlines() if (m := WARNING.match(line))}
    tests: dict[str, int] = {}
    readings: dict[str, str] = {}
    for line in done.stderr.splitlines():
        if m := READING.search(line):
            if m.group(2) is not None:
                tests[m.group(1)] = int(m.group(2))
            readings[m.group(1)] = m.group(3).strip()  # the last word on a file is the run's verdict
    if readings:
        # A file with tests in sight, or one imported because its tests may be out of sight.
        files = {f for f, verdict in readings.items() if tests.get(f, 0) > 0 or verdict}
        return len(files), sum(1 for f in files if readings[f] == "")
    return len(listed | unproven), len(listed - unproven)


def main(argv: list[str]) -> int:
    names = argv or [p.name for p in PROJECTS]
    unknown = set(names) - {p.name for p in PROJECTS}
    if unknown:
        print(f"unknown projects: {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    builds = [("this build", sys.executable)]
    if other := os.environ.get("VORNALE_OTHER_PYTHON"):
        builds.insert(0, ("other build", other))
    head = f"{'project':<18}{'files':>7}" + "".join(f"{label + ' static':>20}{'share':>8}" for label, _ in builds)
    print(head)
    totals = [[0, 0] for _ in builds]
    with tempfile.TemporaryDirectory(prefix="vornale-bench-static-share-") as tmp:
        for project in PROJECTS:
            if project.name not in names:
                continue
            tree, _ = fetch(project)
            root = Path(tmp) / project.name
            shutil.copytree(tree, root)
            row = f"{project.name:<18}"
            files = None
            for i, (_, python) in enumerate(builds):
                found, proven = share(python, root, project.paths)
                files = found if files is None else max(files, found)
                totals[i][0] += found
                totals[i][1] += proven
                row += f"{proven:>20}{proven / found if found else 0:>8.0%}"
            print(f"{row[:18]}{files:>7}{row[18:]}", flush=True)
            shutil.rmtree(root)
    row = f"{'all':<18}{totals[-1][0]:>7}"
    for found, proven in totals:
        row += f"{proven:>20}{proven / found if found else 0:>8.0%}"
    print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
