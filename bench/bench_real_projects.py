"""The automatic plan and pytest on real projects from the package index, run as their authors wrote them.

Projects (each an exact release, its source distribution checked against a pinned sha256):
  toolz 0.12.1         functional utilities: 180 tests, plain functions in 12 files and small classes
                       that inherit their tests, no dependencies (a typical small library's suite)
  pyhocon 0.3.45       HOCON configuration parser: one class of 130 test methods (TestConfigParser),
                       a release whose tests use none of pytest's marks (later ones do); needs pyparsing, mock
  intervaltree 3.2.1   interval tree: 97 tests whose modules do their work as they are imported (a shared
                       test package, and one module that builds and scores trees for seconds), so
                       importing, not the tests, is most of the time; needs sortedcontainers
  emoji 2.12.1         a large data package: every test file imports emoji, whose 3.3 MB module of
                       literals a fresh clone compiles (six of its files, 20 tests of moments; its
                       others run for minutes); needs typing_extensions
  click 8.1.7          a command-line library: 284 small tests in 18 files, each invoking a command
  more-itertools 10.3.0 one test file of 3,800 lines (5,900 as released) of unittest classes, 648 tests
  sqlparse 0.5.1       an SQL parser: 268 tests, most of them parametrized
  mpmath 1.3.0         arbitrary-precision mathematics: four files of 56 tests, some of them of
                       seconds (quadrature, high precision, zeta)

The suites are run as released, rewritten where they use pytest's API (bench/convert_suite.py: a
parametrized test becomes one test looping over its cases, unittest classes plain classes, marks,
pytest fixtures and conftest hooks what pytest does with them or left out), the same tree for both
runners. The tree's top folder and the folders a project names are on PYTHONPATH for both.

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
runner's serial run (a line names any that does not). Then every test's outcome is compared with
pytest's, from JUnit reports: one `pytest` run against `--serial`, `-n 2` and the automatic plan, each
run as a fresh clone and then warm.
Arguments: project names; environment: BENCH_RUNS (default 5), BENCH_NO_BYTECODE=1 to run every
command with `PYTHONDONTWRITEBYTECODE=1`, as many CI images do (every process then compiles every module
it imports, warm or not; without it the variable is removed), and BENCH_REAL_BUSY (default 0): that
many processes kept spinning on the cores throughout, as other jobs keep a shared CI runner busy. With
3, each project's suite runs 60 times; most take a second or less a run, intervaltree 5-15 s and mpmath
2-5 s, most of the whole run.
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
from bench_vs_pytest import CORES, PY, PYTEST, RUNS, VORNALE, load, other_work  # noqa: E402
from bench_vs_pytest import run_once as run_with  # noqa: E402
from convert_suite import Rules, convert_tree  # noqa: E402

NO_BYTECODE = os.environ.get("BENCH_NO_BYTECODE") == "1"


def run_once(argv: list[str], cwd: Path, *, fresh: bool = False) -> tuple[float, str, int, int]:
    return run_with(argv, cwd, fresh=fresh, no_bytecode=NO_BYTECODE)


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
    # How its suite is rewritten for both runners (None: run as released).
    rules: Rules | None = None
    # Folders of the tree put on PYTHONPATH besides its top (a `src` layout, helpers of the tests).
    pythonpath: tuple[str, ...] = ()


# sqlparse's tests read files beside them: its conftest's fixtures, made in the test.
_TEST_FILES = ("import os as _os\nfilepath = lambda filename: "
               "_os.path.join(_os.path.dirname(_os.path.abspath(__file__)), 'files', filename)\n")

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
    Project("emoji", "2.12.1", "4aa0488817691aa58d83764b6c209f8a27c0b3ab3f89d1b8dceca1a62e4973eb",
            "a large data package: a fresh clone compiles its 3.3 MB module of literals",
            ("tests/test_analyze.py", "tests/test_dict.py", "tests/test_nfkc.py", "tests/test_zwj_common.py",
             "tests/test_zwj_keep.py", "tests/test_zwj_remove.py"),
            (("typing_extensions==4.12.2", "04e5ca0351e0f3f85c6853954072df659d0d13fac324d0072316b67d7794700d"),),
            Rules(drop=("tests/conftest.py",)), ("utils",)),
    Project("click", "8.1.7", "ca9853ad459e787e2192211578cc907e7594e294c7ccc834310722b41b9ca6de",
            "a command-line library: many small tests, each invoking a command",
            ("tests",), (),
            Rules(drop=("tests/conftest.py",),
                  fixtures=(("runner", "from click.testing import CliRunner\nrunner = CliRunner()"),)),
            ("src",)),
    Project("more-itertools", "10.3.0", "e5d93ef411224fbcef366a6e8ddc4c5781bc6359d43412a65dd5964e46111463",
            "one test file of over 3,000 lines: unittest classes",
            ("tests",), (), Rules()),
    Project("sqlparse", "0.5.1", "bb6b4df465655ef332548e24f08e205afc81b9ab86cb1c45657a7ff173a3a00e",
            "a parser: most tests parametrized",
            ("tests",), (),
            Rules(drop=("tests/conftest.py",), fixtures=(
                ("filepath", _TEST_FILES),
                ("load_file", _TEST_FILES + "def load_file(filename, encoding='utf-8'):\n"
                                            "    with open(filepath(filename), encoding=encoding) as f:\n"
                                            "        return f.read().strip()"),
                ("get_stream", _TEST_FILES + "get_stream = lambda filename, encoding='utf-8': "
                                             "open(filepath(filename), encoding=encoding)")))),
    Project("mpmath", "1.3.0", "7a28eb2a9774d00c7bc92411c19a89209d5da7c4c9a9e227be8330a23a25b91f",
            "tests of seconds: quadrature, high precision, zeta",
            ("mpmath/tests/test_quad.py", "mpmath/tests/test_hp.py", "mpmath/tests/test_gammazeta.py",
             "mpmath/tests/test_levin.py"), (), Rules()),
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
def python_path(site: Path | None, root: Path, project: Project):
    """Both runners, and every process they start, see the project's tree and its dependencies."""
    before = os.environ.get("PYTHONPATH")
    paths = [str(root), *(str(root / rel) for rel in project.pythonpath)]
    if site is not None:
        paths.append(str(site))
    os.environ["PYTHONPATH"] = os.pathsep.join(paths) + (os.pathsep + before if before else "")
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


def junit_run(argv: list[str], root: Path, report: Path, fresh: bool) -> dict[str, str]:
    report.unlink(missing_ok=True)
    run_once([*argv, "--junit-xml", str(report)], root, fresh=fresh)
    return junit_outcomes(report) if report.exists() else {}


def compare_outcomes(root: Path, rows: dict[str, list[str]], work: Path) -> bool:
    """Runs `pytest` once and `--serial`, `-n 2` and the automatic plan each as a fresh clone and then
    warm, with a JUnit report, and prints whether every test ended the same way under vornale as under
    pytest, naming those that did not; whether all did."""
    pytest = junit_run(rows["pytest"], root, work / "outcomes-pytest.xml", True)
    counts = dict(sorted(Counter(pytest.values()).items()))
    print(f"{'':20} outcomes under pytest: {counts}", flush=True)
    alike = bool(pytest)
    for fresh in (True, False):
        for label in ("--serial", "-n 2", "auto"):
            if not fresh:
                run_once(rows[label], root)  # warm for this plan: its own timings and module cache
            vornale = junit_run(rows[label], root, work / "outcomes-vornale.xml", fresh)
            differ = sorted(t for t in vornale.keys() | pytest.keys() if vornale.get(t) != pytest.get(t))
            alike = alike and not differ
            print(f"{'':20} {'fresh' if fresh else 'warm':6}{label:>9}: " + (
                f"{len(differ)} test(s) differ: " + "; ".join(
                    f"{t} (vornale {vornale.get(t, 'absent')}, pytest {pytest.get(t, 'absent')})" for t in differ[:10])
                if differ else "every test ended as under pytest"), flush=True)
    return alike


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


def prepared_tree(project: Project, work: Path) -> tuple[Path, Path | None]:
    """(a fresh copy of the project's tree below `work`, rewritten for both runners; the folder of its
    dependencies or None)."""
    tree, site = fetch(project)
    root = work / f"{project.name}-{project.version}"
    shutil.copytree(tree, root, ignore=shutil.ignore_patterns(".unpacked"))
    if project.rules is not None:
        convert_tree(root, project.paths, project.rules)
    return root, site


def bench(project: Project, work: Path, xdist: bool) -> bool:
    root, site = prepared_tree(project, work)
    rows = commands(project, xdist)
    with python_path(site, root, project):
        header = "".join(f"{label:>{max(len(label), 6) + 2}}" for label, _ in rows)
        print(f"{project.name} {project.version}: {project.why}", flush=True)
        print(f"{'':20} {'':6}{header}", flush=True)
        summaries: dict[str, set[str]] = {}
        for fresh in (True, False):
            medians, seen = measure(root, rows, fresh)
            for label, said in seen.items():
                summaries.setdefault(label, set()).add(said)
            report(project, "fresh" if fresh else "warm", medians, auto_choice(root, fresh, project.paths, NO_BYTECODE))
        alike = compare_outcomes(root, dict(rows), work)
        # Every plan of one runner must close with the counts of its serial run.
        for label, said in summaries.items():
            serial = summaries["pytest" if label.startswith("pytest") else "--serial"]
            if said != serial or len(said) != 1:
                alike = False
                print(f"{'':20} {label} closed with {' / '.join(sorted(said))}, "
                      f"its runner's serial run with {' / '.join(sorted(serial))}", flush=True)
    return alike


def wanted_projects(args: list[str]) -> list[str] | None:
    """The names of the projects the command line asks for (all of them when it names none); None,
    with the reason on stderr, when it names one this file does not know."""
    names = [p.name for p in PROJECTS]
    wanted = args or names
    unknown = [n for n in wanted if n not in names]
    if unknown:
        print(f"unknown project(s): {', '.join(unknown)}; choose from {', '.join(names)}", file=sys.stderr)
        return None
    return wanted


def main() -> int:
    wanted = wanted_projects(sys.argv[1:])
    if wanted is None:
        return 2
    xdist = has_xdist()
    differ = []
    with other_work(int(os.environ.get("BENCH_REAL_BUSY", "0"))) as busy:
        print(f"{CORES} cores{busy}, load average {load()}, medians of {RUNS} runs of each command in turn (seconds)"
              + ("" if xdist else "; pytest-xdist is not installed: no pytest -n row")
              + ("; PYTHONDONTWRITEBYTECODE=1" if NO_BYTECODE else ""), flush=True)
        with tempfile.TemporaryDirectory(prefix="vornale-real-") as tmp:
            for project in PROJECTS:
                if project.name in wanted and not bench(project, Path(tmp), xdist):
                    differ.append(project.name)
    print(f"{CORES} cores, load average at the end {load()}")
    if differ:
        print(f"outcomes or counts differ from pytest's on: {', '.join(differ)}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
