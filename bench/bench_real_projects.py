"""The automatic plan and pytest on real projects from the package index, run as their authors wrote them.

Projects (each an exact release, its source distribution checked against a pinned sha256):
  toolz 0.12.1         functional utilities: 180 tests, plain functions in 12 files and small classes
                       that inherit their tests, no dependencies (a typical small library's suite)
  pyhocon 0.3.45       HOCON configuration parser: one class of 130 test methods (TestConfigParser),
                       a release whose tests use none of pytest's marks (later ones do); needs pyparsing, mock
  intervaltree 3.2.1   interval tree: 97 tests whose modules do their work as they are imported (a shared
                       test package, and one module that builds and scores trees for seconds), so
                       importing, not the tests, is most of the time; needs sortedcontainers

Set-up (not timed): each source distribution is fetched once with `pip download --no-deps
--no-binary :all:` into ~/.cache/vornale-dev/real-projects/ (VORNALE_DEV_CACHE moves it), its sha256
checked, and unpacked there; what its tests import is installed, pinned by version and sha256, into a
folder of its own there and put on PYTHONPATH for both runners, never into the development venv.
Every benchmark run works in a fresh copy of the unpacked tree.

Commands, all given the project's test paths: `vornale run` with `--serial`, `-n 2`, `-n 8` and no
option (the automatic plan), `pytest` and, where pytest-xdist is installed, `pytest -n 8` (pytest with
its cache plug-in off and the project's own addopts cleared, so both runners run the same tests).
Each runs once as a warm-up, then all of them in turn RUNS times, each round starting one command later
(medians); first as a fresh clone (before every run the tree loses its `__pycache__`, `.vornale_cache`
and `.pytest_cache`: the first run of a CI job), then with every cache warm. The automatic plan's choice
is read from one more run with `-v`. Ratios: auto / the best fixed plan (goal <= 1.10), auto / pytest
and `-n 8` / `pytest -n 8` (below 1 is vornale faster). Every plan must close with the counts of its
runner's serial run (a line names any that does not), and one more `--serial` and `pytest` run each, with
a JUnit report, compare every test's outcome under the two runners.
Arguments: project names; environment: BENCH_RUNS (default 5). With 3, each project's suite runs 52
times; toolz and pyhocon take seconds a run, intervaltree 5-15 s, so it is most of the whole run.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from xml.etree import ElementTree

sys.path.insert(0, str(Path(__file__).parent))
from bench_plan import auto_choice  # noqa: E402
from bench_vs_pytest import CORES, PY, PYTEST, RUNS, VORNALE, load, run_once  # noqa: E402

WIDE = min(8, CORES)


@dataclass(frozen=True)
class Project:
    name: str
    version: str
    sha256: str  # of the source distribution
    why: str
    paths: tuple[str, ...]  # what both runners are given, relative to the unpacked tree
    # What the tests import beyond the project: (requirement "name==version", sha256 of its wheel).
    deps: tuple[tuple[str, str], ...] = field(default=())


PROJECTS = (
    Project("toolz", "0.12.1", "ecca342664893f177a13dac0e6b41cbd8ac25a358e5f215316d43e2100224f4d",
            "a small library's suite: plain functions, a few classes inheriting tests, no dependencies",
            ("toolz",)),
    Project("pyhocon", "0.3.45", "a85974d94e698a74e8e25352a11b2b743018cd0cb5505903c0130bd58f77c45a",
            "a large test class: 130 methods in TestConfigParser",
            ("tests",),
            (("pyparsing==3.0.9", "5026bae9a10eeaefb61dab2f09052b9f4307d44aee4eda64b309723d8d206bbc"),
             ("mock==5.1.0", "18c694e5ae8a208cdb3d2c20a993ca1a7b0efa258c247a1e565150f477f83744"))),
    Project("intervaltree", "3.2.1", "f3f7e8baeb7dd75b9f7a6d33cf3ec10025984a8e66e3016d537e52130c73cfe2",
            "import-heavy test modules: importing them, not the tests, is most of the time",
            ("test",),
            (("sortedcontainers==2.4.0", "a163dcaede0f1c021485e957a39245190e74249897e2ae4b2aa38595db237ee0"),)),
)


def cache_dir() -> Path:
    return Path(os.environ.get("VORNALE_DEV_CACHE", Path.home() / ".cache" / "vornale-dev")) / "real-projects"


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _pip(*args: str) -> None:
    done = subprocess.run([PY, "-m", "pip", *args, "--disable-pip-version-check", "-q"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise SystemExit(f"pip {' '.join(args)} failed:\n{done.stdout}")


def fetch(project: Project) -> tuple[Path, Path | None]:
    """(the unpacked tree in the cache, the folder of its dependencies or None), fetching and checking
    what is not there yet. A download whose checksum differs is refused and not kept."""
    cache = cache_dir()
    stem = f"{project.name}-{project.version}"
    tree = cache / "src" / stem
    if not (tree / ".unpacked").exists():
        cache.joinpath("src").mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=cache) as tmp:
            _pip("download", "--no-deps", "--no-binary", ":all:", f"{project.name}=={project.version}", "-d", tmp)
            found = [p for p in Path(tmp).iterdir() if p.name.endswith(".tar.gz")]
            if len(found) != 1:
                raise SystemExit(f"{stem}: pip download left {sorted(p.name for p in Path(tmp).iterdir())}, "
                                 "not one source archive")
            actual = sha256_of(found[0])
            if actual != project.sha256:
                raise SystemExit(f"{stem}: sha256 {actual} of {found[0].name}, expected {project.sha256}")
            unpacked = Path(tmp) / "unpacked"
            with tarfile.open(found[0]) as archive:
                archive.extractall(unpacked, filter="data")
            tops = list(unpacked.iterdir())
            if len(tops) != 1 or not tops[0].is_dir():
                raise SystemExit(f"{stem}: the archive does not hold one top folder")
            (tops[0] / ".unpacked").write_text(project.sha256 + "\n")
            shutil.rmtree(tree, ignore_errors=True)
            tops[0].rename(tree)
    if not project.deps:
        return tree, None
    site = cache / "deps" / stem
    if not (site / ".installed").exists():
        site.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=site.parent) as tmp:
            requirements = Path(tmp) / "requirements.txt"
            requirements.write_text("".join(f"{req} --hash=sha256:{digest}\n" for req, digest in project.deps))
            target = Path(tmp) / "site"
            _pip("install", "--no-deps", "--require-hashes", "--only-binary", ":all:", "--target", str(target),
                 "-r", str(requirements))
            (target / ".installed").write_text("".join(req + "\n" for req, _ in project.deps))
            shutil.rmtree(site, ignore_errors=True)
            target.rename(site)
    return tree, site


@contextlib.contextmanager
def python_path(site: Path | None):
    """Both runners, and every process they start, see the project's dependencies."""
    before = os.environ.get("PYTHONPATH")
    if site is not None:
        os.environ["PYTHONPATH"] = str(site) + (os.pathsep + before if before else "")
    try:
        yield
    finally:
        if before is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = before


def has_xdist() -> bool:
    return subprocess.run([PY, "-c", "import xdist"], capture_output=True).returncode == 0


def commands(project: Project, xdist: bool) -> list[tuple[str, list[str]]]:
    paths = list(project.paths)
    pytest = [*PYTEST, "-q", "-o", "addopts=", *paths]
    rows = [("--serial", [VORNALE, "run", "--serial", *paths]),
            ("-n 2", [VORNALE, "run", "-n", "2", *paths]),
            (f"-n {WIDE}", [VORNALE, "run", "-n", str(WIDE), *paths]),
            ("auto", [VORNALE, "run", *paths]),
            ("pytest", pytest)]
    if xdist:
        rows.append((f"pytest -n {WIDE}", [*pytest, "-n", str(WIDE)]))
    return rows


OUTCOME = re.compile(r"(\d+) (passed|failed|skipped|xfailed|xpassed|errors?|flaky)\b")


def summary(out: str) -> str:
    """The test counts of a runner's closing summary, as "N failed, N passed". Warnings are left out:
    pytest counts more of them when it compiles the test modules (a fresh clone) than when it does not."""
    for line in reversed(out.splitlines()):
        found = OUTCOME.findall(line)
        if found:
            return ", ".join(f"{n} {word}" for n, word in found)
    return "no summary"


def junit_outcomes(report: Path) -> dict[str, str]:
    """{classname::name: passed, failure, error or skipped} of a JUnit XML report; both runners name a
    test there the same way. A test with a failure and an error (a failing teardown) keeps the error."""
    found: dict[str, str] = {}
    for case in ElementTree.parse(report).iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        kind = "error" if "error" in kinds else (kinds[0] if kinds else "passed")
        key = f"{case.get('classname')}::{case.get('name')}"
        if found.get(key) != "error":
            found[key] = kind
    return found


def compare_outcomes(root: Path, rows: dict[str, list[str]], work: Path) -> None:
    """Runs `--serial` and `pytest` once each with a JUnit report and prints whether every test ended
    the same way under both, naming those that did not."""
    seen: dict[str, dict[str, str]] = {}
    for label in ("--serial", "pytest"):
        report = work / f"outcomes-{label.strip('-')}.xml"
        run_once([*rows[label], "--junit-xml", str(report)], root, fresh=True)
        seen[label] = junit_outcomes(report) if report.exists() else {}
    vornale, pytest = seen["--serial"], seen["pytest"]
    counts = {name: dict(sorted(Counter(outcomes.values()).items())) for name, outcomes in seen.items()}
    differ = sorted(t for t in vornale.keys() | pytest.keys() if vornale.get(t) != pytest.get(t))
    print(f"{'':20} outcomes: vornale {counts['--serial']}; pytest {counts['pytest']}; "
          + (f"{len(differ)} test(s) differ: " + "; ".join(
              f"{t} (vornale {vornale.get(t, 'absent')}, pytest {pytest.get(t, 'absent')})" for t in differ[:10])
             if differ else "every test ended the same way"), flush=True)


def measure(root: Path, rows: list[tuple[str, list[str]]], fresh: bool) -> tuple[dict[str, float], dict[str, str]]:
    """Median wall seconds of each command and its closing summary (of the warm-up run)."""
    seen: dict[str, str] = {}
    for label, argv in rows:
        seen[label] = summary(run_once(argv, root, fresh=fresh)[1])
    times: dict[str, list[float]] = {label: [] for label, _ in rows}
    for round_ in range(RUNS):
        # Each round starts one command later: none always follows the same one (a vornale run reads
        # the timings the one before it wrote).
        turn = round_ % len(rows)
        for label, argv in rows[turn:] + rows[:turn]:
            times[label].append(run_once(argv, root, fresh=fresh)[0])
    return {label: statistics.median(walls) for label, walls in times.items()}, seen


def report(project: Project, state: str, medians: dict[str, float], choice: str) -> None:
    fixed = {label: t for label, t in medians.items() if label in ("--serial", "-n 2", f"-n {WIDE}")}
    best = min(fixed, key=fixed.__getitem__)
    auto = medians["auto"]
    ratios = [f"auto/best {auto / fixed[best]:4.2f} ({'holds' if auto / fixed[best] <= 1.10 else 'misses'})",
              f"auto/pytest {auto / medians['pytest']:4.2f}"]
    if f"pytest -n {WIDE}" in medians:
        ratios.append(f"-n {WIDE}/pytest -n {WIDE} {medians[f'-n {WIDE}'] / medians[f'pytest -n {WIDE}']:4.2f}")
    cells = "".join(f"{medians[label]:>{max(len(label), 6) + 2}.3f}" for label in medians)
    print(f"{project.name + ' ' + project.version:20} {state:6}{cells}   {'   '.join(ratios)}   "
          f"best {best}; auto chose {choice}   load {load()}", flush=True)


def bench(project: Project, work: Path, xdist: bool) -> None:
    tree, site = fetch(project)
    root = work / f"{project.name}-{project.version}"
    shutil.copytree(tree, root, ignore=shutil.ignore_patterns(".unpacked"))
    rows = commands(project, xdist)
    with python_path(site):
        header = "".join(f"{label:>{max(len(label), 6) + 2}}" for label, _ in rows)
        print(f"{project.name} {project.version}: {project.why}", flush=True)
        print(f"{'':20} {'':6}{header}", flush=True)
        summaries: dict[str, set[str]] = {}
        for fresh in (True, False):
            medians, seen = measure(root, rows, fresh)
            for label, said in seen.items():
                summaries.setdefault(label, set()).add(said)
            report(project, "fresh" if fresh else "warm", medians, auto_choice(root, fresh, project.paths))
        compare_outcomes(root, dict(rows), work)
        # Every plan of one runner must close with the counts of its serial run.
        for label, said in summaries.items():
            serial = summaries["pytest" if label.startswith("pytest") else "--serial"]
            if said != serial or len(said) != 1:
                print(f"{'':20} {label} closed with {' / '.join(sorted(said))}, "
                      f"its runner's serial run with {' / '.join(sorted(serial))}", flush=True)


def main() -> int:
    names = [p.name for p in PROJECTS]
    wanted = sys.argv[1:] or names
    unknown = [n for n in wanted if n not in names]
    if unknown:
        print(f"unknown project(s): {', '.join(unknown)}; choose from {', '.join(names)}", file=sys.stderr)
        return 2
    xdist = has_xdist()
    print(f"{CORES} cores, load average {load()}, medians of {RUNS} runs of each command in turn (seconds)"
          + ("" if xdist else "; pytest-xdist is not installed: no pytest -n row"), flush=True)
    with tempfile.TemporaryDirectory(prefix="vornale-real-") as tmp:
        for project in PROJECTS:
            if project.name in wanted:
                bench(project, Path(tmp), xdist)
    print(f"{CORES} cores, load average at the end {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
