"""Runs on worker interpreters against the same runs in the calling interpreter."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest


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


# On one CPU the automatic plan is always serial: nothing here to weigh.
needs_two_cpus = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2,
                                    reason="with one CPU the automatic plan is serial")
needs_four_cpus = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4,
                                     reason="workers take files while they start where half the CPUs hold one beside the run")


def project_with_tests(root: Path, files: dict[str, str]) -> Path:
    """A project at `root` whose `tests` folder holds `files` (name: text)."""
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for name, text in files.items():
        (root / "tests" / name).write_text(text)
    return root


def sleeping_project(tmp_path: Path) -> Path:
    """Four files of ten 20 ms sleeps: long enough that the automatic plan weighs workers."""
    body = lambda f: "".join(f"\ndef test_{f}_{t}():\n    time.sleep(0.02)\n" for t in range(10))  # noqa: E731
    return project_with_tests(tmp_path / "p", {f"test_sleep_{f}.py": "import time\n" + body(f) for f in range(4)})


@needs_two_cpus
def test_an_automatic_run_starts_the_workers_its_last_plan_took_while_it_collects(cli, tmp_path):
    root = sleeping_project(tmp_path)

    def workers() -> dict:
        return json.loads((root / ".vornale_cache" / "timings.json").read_text())["workers"]

    first = cli("run", "-v", cwd=root)
    assert first.returncode == 0, first.stdout + first.stderr
    assert "scheduling: parallel (est. " in first.stderr
    took = workers()["automatic"]
    assert took >= 2
    second = cli("run", "-v", cwd=root)
    assert second.returncode == 0 and "  40 passed" in second.stdout
    # One worker per test file at most: a module group never spans files.
    expected = f"scheduling: starting {min(took, 4)} workers while collecting (the last automatic plan took {took})\n"
    assert expected in second.stderr, second.stderr
    assert workers()["automatic"] == took
    # A plan that goes serial is remembered as such; the next automatic parallel run starts its
    # workers after the plan again, and times them (where it has not measured how long it takes
    # to its plan, which could tell it to start them while it collects).
    start = workers().get("start_ms")
    (root / "pyproject.toml").write_text("[tool.vornale]\nspawn_overhead_ms = 100000\n")
    serial = cli("run", "-v", cwd=root)
    assert "scheduling: serial (est. " in serial.stderr and "  40 passed" in serial.stdout
    stopped = f"scheduling: the {min(took, 4)} workers started while collecting are stopped\n"
    assert expected in serial.stderr and stopped in serial.stderr, serial.stderr
    assert workers().get("start_ms") == start and workers()["automatic"] == 0
    cache = json.loads((root / ".vornale_cache" / "timings.json").read_text())
    cache["workers"]["start_ms"] = 0.001  # no start is that fast: the next figure shows a timing
    del cache["workers"]["lead_ms"]
    (root / ".vornale_cache" / "timings.json").write_text(json.dumps(cache))
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    third = cli("run", "-v", cwd=root)
    assert "scheduling: parallel (est. " in third.stderr and "  40 passed" in third.stdout
    assert "while collecting" not in third.stderr
    # The count it takes weighs the figures the runs before it measured, per count: on a loaded
    # machine it may differ from the first run's.
    assert workers()["automatic"] >= 2 and workers()["start_ms"] > 1.0  # timed: half of a real start
    # Explicit plans leave the memory of the automatic one alone.
    (root / "pyproject.toml").write_text("[tool.vornale]\nspawn_overhead_ms = 100000\n")
    cli("run", cwd=root)
    cli("run", "-n", "2", cwd=root)
    assert workers()["automatic"] == 0


def first_run_project(root: Path, files: int, body: str) -> Path:
    """`files` test files of ten tests each running `body`, the last test of the last file failing
    and one skipped, collected here for the first time."""
    def text(f: int) -> str:
        tests = "".join(f"\ndef test_{f}_{t}():\n    {body}\n" for t in range(9))
        last = "    assert False, 'the last'\n" if f == files - 1 else "    pass\n"
        return ("import time\n\nimport vornale as vor\n" + tests
                + f"\n@vor.mark.skip\ndef test_{f}_skipped():\n    pass\n\ndef test_{f}_last():\n{last}")
    return project_with_tests(root, {f"test_f{f}.py": text(f) for f in range(files)})


@needs_two_cpus
@pytest.mark.parametrize(("files", "body", "reason", "plan"), [
    # 1.6 s read from the source: the plan will want workers.
    (8, "time.sleep(0.02)", "(first run: est. ", "scheduling: parallel \\(est\\. "),
    # Microseconds: the workers collect, and then run tests beside this process, or (where they
    # collected what this process would have to import again) alone; imports quicker here than
    # their start leave them nothing, and they go.
    (8, "assert 1 + 1 == 2", "(first run: 8 test files for them to collect)", "scheduling: (serial|parallel) \\(est\\. "),
    # Files enough for one worker: it collects beside this process, and runs what it collected beside
    # it, or alone; where this process collected every file first, it goes.
    (5, "assert 1 + 1 == 2", "(first run: 5 test files for it to collect)", "scheduling: (serial|parallel) \\(est\\. "),
    # Too few files to give a worker several: none starts.
    (3, "assert 1 + 1 == 2", None, "scheduling: serial \\(est\\. "),
])
def test_a_first_run_starts_the_workers_it_expects_to_want_while_it_collects(cli, tmp_path, files, body, reason,
                                                                              plan):
    root = first_run_project(tmp_path / "p", files, body)
    serial = outcomes(cli, first_run_project(tmp_path / "s", files, body), "--serial")
    last = f"tests/test_f{files - 1}.py::test_{files - 1}_last"
    assert serial[0] == 1 and serial[1][last] == "failed"
    report = root / "report.json"
    run = cli("run", "-v", "--json", str(report), cwd=root, env={"SPDLOG_LEVEL": "_vornale::worker_collect=debug"})
    started = [line for line in run.stderr.splitlines() if re.search(r"workers? while collecting \(", line)]
    stopped = [line for line in run.stderr.splitlines()
               if re.search(r"started while collecting (are|is) stopped$", line)]
    joined = [line for line in run.stderr.splitlines()
              if re.search(r"started while collecting runs? tests beside this process$", line)]
    if reason:
        assert len(started) == 1 and reason in started[0], run.stderr
    else:
        assert started == [], run.stderr
    chosen = re.search(plan, run.stderr)
    assert chosen, run.stderr
    # On a first run, workers the plan did not take run tests beside this process rather than stop,
    # where they collected any, and the lines say so.
    collected_there = re.search(r"collected in workers files=(\d+) here=(\d+)", run.stderr)
    by_workers = int(collected_there.group(1)) - int(collected_there.group(2)) if collected_there else 0
    if by_workers and "serial" in chosen.group(0):
        assert stopped == [] and len(joined) == 1, run.stderr
    else:
        assert joined == [], run.stderr
    # What the workers collected and ran is reported as one process reports it.
    tests = {rel(t["name"]): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert (run.returncode, tests) == serial[:2]
    assert serial[2] in run.stdout


@needs_two_cpus
def test_a_first_run_weighs_the_sleeps_its_module_fixtures_name(cli, tmp_path):
    """Module fixtures that sleep a second in all, tests of nothing: read from the source, the
    fixtures' time starts the workers the plan will want while it collects, not a collecting hedge."""

    def fixtures_that_sleep(root: Path) -> Path:
        def text(f: int) -> str:
            tests = "".join(f"\ndef test_{f}_{t}(slow: vor.Fixture[int]):\n    assert slow + {t} < {3 + f % 2}\n"
                            for t in range(4))
            return ("import time\n\nimport vornale as vor\n\n\n@vor.fixture(lifetime=\"module\")\n"
                    "def slow() -> int:\n    time.sleep(0.25)\n    return 0\n" + tests)
        return project_with_tests(root, {f"test_fix{f}.py": text(f) for f in range(4)})

    serial = outcomes(cli, fixtures_that_sleep(tmp_path / "s"), "--serial")
    assert serial[0] == 1 and list(serial[1].values()).count("failed") == 2
    root = fixtures_that_sleep(tmp_path / "p")
    report = root / "report.json"
    run = cli("run", "-v", "--json", str(report), cwd=root)
    started = [line for line in run.stderr.splitlines() if re.search(r"workers? while collecting \(", line)]
    assert len(started) == 1 and re.search(r"\(first run: est\. 1\d{3}ms in one process > \d+ms on \d+ workers\)$",
                                           started[0]), run.stderr
    tests = {rel(t["name"]): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert (run.returncode, tests) == serial[:2]


@needs_two_cpus
@pytest.mark.parametrize("compiled", [False, True], ids=["fresh clone", "compiled before"])
def test_a_first_run_hedges_with_one_worker_where_every_file_first_compiles_a_large_module(cli, tmp_path, compiled):
    """Eight test files that each import a 1.5 MB module of literals: on a fresh clone each process
    that collects one compiles the module first, so one worker starts to collect beside this process
    rather than one per four files (each would compile it again); where it is compiled already, the
    hedge starts as for any files."""

    def data_project(root: Path) -> Path:
        tests = lambda f: "".join(f"\ndef test_{f}_{t}():\n    assert table.ROWS[{t}][0] == {t}\n"  # noqa: E731
                                  for t in range(3))
        root = project_with_tests(root, {f"test_data{f}.py": "import table\n" + tests(f) for f in range(8)})
        rows = "".join(f"    ({i}, 'row {i:06d} of the table', {i * 0.5}),\n" for i in range(40_000))
        (root / "tests" / "table.py").write_text("ROWS = [\n" + rows + "]\n")
        assert (root / "tests" / "table.py").stat().st_size > 1_400_000
        return root

    serial = outcomes(cli, data_project(tmp_path / "s"), "--serial")
    assert serial[0] == 0 and len(serial[1]) == 24
    root = data_project(tmp_path / "p")
    if compiled:
        subprocess.run([sys.executable, "-m", "py_compile", str(root / "tests" / "table.py")], check=True)
    report = root / "report.json"
    run = cli("run", "-v", "--json", str(report), cwd=root)
    started = re.search(r"^scheduling: (?:starting (\d) workers? while collecting \(first run: 8 test files for (?:it|them) "
                        r"to collect(; each first has the project compile at least (\d+)ms of its source in every "
                        r"process)?[;)]|no worker starts while collecting: \d+ of \d+ CPUs busy)", run.stderr, re.M)
    assert started, run.stderr
    # (No worker, or fewer, for cores other work keeps busy: no matter of this test.)
    busy = "CPUs busy with other work" in run.stderr
    if started.group(1):
        if compiled:
            assert started.group(2) is None and (started.group(1) == "2" or busy), run.stderr
        else:
            assert started.group(1) == "1" and int(started.group(3)) >= 300, run.stderr
    tests = {rel(t["name"]): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert (run.returncode, tests) == serial[:2]


@needs_two_cpus
@pytest.mark.parametrize(("files", "started"), [(12, "workers while collecting (first run: 12 test files for them"),
                                                (5, "1 worker while collecting (first run: 5 test files for it")])
def test_a_first_run_whose_imports_are_slow_runs_its_tests_where_the_workers_imported_them(cli, tmp_path, files,
                                                                                          started):

    def slow_imports(root: Path) -> Path:
        # Files that take 100 ms to import, their tests nothing: no pre-scan sees the imports.
        tests = lambda f: "".join(f"\ndef test_{f}_{t}():\n    assert {t} < 4\n" for t in range(5))  # noqa: E731
        return project_with_tests(root, {f"test_imp{f:02d}.py": "import time\n\ntime.sleep(0.1)\n" + tests(f)
                                    for f in range(files)})

    serial = outcomes(cli, slow_imports(tmp_path / "s"), "--serial")
    assert serial[0] == 1 and list(serial[1].values()).count("failed") == files
    root = slow_imports(tmp_path / "p")
    report = root / "report.json"
    run = cli("run", "-v", "--json", str(report), cwd=root,
              env={"SPDLOG_LEVEL": "_vornale::worker_collect=debug"})
    assert f"{started} to collect)\n" in run.stderr, run.stderr
    # What the workers imported, one process would import again: the plan weighs it.
    found = re.search(r"collected in workers files=(\d+) here=(\d+)", run.stderr)
    assert found, run.stderr
    by_workers = int(found.group(1)) - int(found.group(2))
    weighed = re.search(r"^scheduling: (?:parallel|serial) \(est\. \d+ms (?:\+ \d+ms running them )?"
                        r"\+ (\d+)ms importing what the workers collected", run.stderr, re.M)
    if by_workers == 0 or "files a slow worker held are collected here" in run.stderr:
        # Workers far slower at their imports than this process (a loaded or sanitized build) have
        # their files taken back and are dropped, with what they answered before: no worker holds
        # those, and the run goes on as one process would.
        assert by_workers > 0 or "files a slow worker held are collected here" in run.stderr, run.stderr
    else:
        assert weighed and int(weighed.group(1)) >= 100 * by_workers - 1, run.stderr
    tests = {rel(t["name"]): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert (run.returncode, tests) == serial[:2]
    assert serial[2] in run.stdout


def first_run_of_a_shared_import(cli, root: Path, here: float, in_a_worker: float) -> str:
    """Runs twelve test files, each failing once, for the first time: what they share costs the
    first of them `here` seconds in the main process and `in_a_worker` in a worker; later imports
    take moments. Checks the outcomes against `--serial`'s and that workers were started to collect;
    answers what the run wrote to standard error."""
    shared = ("import sys\nimport time\n\nif not hasattr(sys, '_imported_once'):\n"
              f"    sys._imported_once = True\n    time.sleep({here} if 'run' in sys.argv else {in_a_worker})\n")
    tests = lambda f: "".join(f"\ndef test_{f}_{t}():\n    assert {t} < 4\n" for t in range(5))  # noqa: E731
    files = {f"test_w{f:02d}.py": shared + tests(f) for f in range(12)}
    serial = outcomes(cli, project_with_tests(root / "s", files), "--serial")
    assert serial[0] == 1 and list(serial[1].values()).count("failed") == 12
    project = project_with_tests(root / "p", files)
    report = project / "report.json"
    run = cli("run", "-v", "--json", str(report), cwd=project, env={"SPDLOG_LEVEL": "_vornale::worker_collect=debug"})
    assert "workers while collecting (first run: 12 test files for them to collect)\n" in run.stderr, run.stderr
    tests_run = {rel(t["name"]): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert (run.returncode, tests_run) == serial[:2]
    assert serial[2] in run.stdout
    return run.stderr


@needs_two_cpus
def test_a_first_run_takes_back_the_files_of_early_workers_far_slower_at_them_than_itself(cli, tmp_path):
    # Half a second here (long enough for the workers to be ready and handed files) and ten minutes
    # in a worker (as a large package can take on shared cores): the run collects what the workers
    # hold itself rather than wait for them, and runs as one process would.
    stderr = first_run_of_a_shared_import(cli, tmp_path, 0.5, 600)
    assert "files a slow worker held are collected here" in stderr, stderr
    assert "collected in workers files=12 here=12" in stderr, stderr


@needs_four_cpus
def test_a_first_run_hands_its_early_workers_files_as_they_start_and_runs_their_tests_there(cli, tmp_path):
    # A second here and a fifth of one in a worker. Handed their first files while they start, the
    # workers have collected them before this process is through its first import; they run those
    # files' tests beside it. Handed files only once this process had read that they were ready,
    # they would begin after that import, and their files would be taken back.
    stderr = first_run_of_a_shared_import(cli, tmp_path, 1.0, 0.2)
    found = re.search(r"collected in workers files=12 here=(\d+)", stderr)
    assert found and int(found.group(1)) < 12, stderr
    assert re.search(r"started while collecting runs? tests beside this process$", stderr, re.M), stderr


def first_start(stderr: str) -> str:
    """What a first automatic plan weighs for the start of its workers, as a pattern: what is left
    of the start of those begun while it collected when they are one per CPU, or (where they
    collected most of the modules) when it weighs no more workers than those; else the assumed cost."""
    early = re.search(r"^scheduling: starting (\d+) workers while collecting", stderr, re.M)
    weighed = re.search(r"^scheduling: (?:parallel|serial) \(est\. .* on (\d+) workers", stderr, re.M)
    if early and int(early.group(1)) >= len(os.sched_getaffinity(0)):
        # Unless the collection dropped one, slower at its files than this process: then fewer are
        # begun than the plan weighs.
        return r"start-up (?:\d+ms left of a start begun while collecting|150ms assumed)"
    if early and weighed and int(weighed.group(1)) <= int(early.group(1)):
        return r"start-up (?:\d+ms left of a start begun while collecting|150ms assumed)"
    return r"start-up 150ms assumed"


def test_verbose_prints_the_scheduling_lines(project, cli):
    root = project("exec_mixed")
    # Without timings the pre-scan's cost weights give the estimate: the tests stay in one process,
    # or run on the workers started while collecting, where those collected files this process would
    # import again.
    auto = cli("run", "-v", cwd=root)
    assert re.search(r"^scheduling: strategy LongestFirst\nscheduling: (serial|parallel) \(est\. ", auto.stderr, re.M), auto.stderr
    if len(os.sched_getaffinity(0)) == 1:
        assert " in one process, 1 CPU)\n" in auto.stderr, auto.stderr
    elif "scheduling: serial (est. " in auto.stderr:
        assert " in one process <= " in auto.stderr and re.search(first_start(auto.stderr) + r"; a test costs ", auto.stderr), auto.stderr
    else:
        assert " importing what the workers collected in one process > " in auto.stderr, auto.stderr
        assert re.search(r"^scheduling: \d+ workers \(start-up \d+ms left of a start begun while collecting, ", auto.stderr, re.M), auto.stderr
    serial = cli("run", "--serial", "-v", cwd=root)
    assert "scheduling: strategy LongestFirst\nscheduling: serial (--serial flag)\n" in serial.stderr
    parallel = cli("run", "-n", "2", "-v", cwd=root)
    assert "scheduling: parallel (explicit --workers)\nscheduling: 2 workers (explicit --workers 2)\n" in parallel.stderr
    quiet = cli("run", "-n", "2", cwd=root)
    assert "scheduling:" not in quiet.stderr


@needs_two_cpus
def test_the_automatic_plan_weighs_the_measured_start_of_its_workers(cli, tmp_path):
    root = sleeping_project(tmp_path)
    # No timings and no measurement yet: 40 sleeps of 20 ms read from the source, an assumed start.
    first = cli("run", "-v", cwd=root)
    assert first.returncode == 0, first.stdout + first.stderr
    assert "scheduling: parallel (est. " in first.stderr and re.search(first_start(first.stderr), first.stderr), first.stderr
    path = root / ".vornale_cache" / "timings.json"
    cache = json.loads(path.read_text())
    if "start_ms" not in cache["workers"]:
        # Workers started while it collected may sit ready before the plan: such a run only bounds
        # their start, and a bound above the assumed figure tells nothing. Workers started at the
        # plan (none while collecting, as after a plan that went serial) are timed from their start.
        assert "while collecting" in first.stderr, first.stderr
        cache["workers"]["automatic"] = 0
        del cache["workers"]["lead_ms"]
        path.write_text(json.dumps(cache))
        timed = cli("run", "-v", cwd=root)
        assert timed.returncode == 0 and "while collecting" not in timed.stderr, timed.stderr
        cache = json.loads(path.read_text())
    start = cache["workers"]["start_ms"]
    assert 0 < start < 60_000
    # The next plan weighs what this machine measured. No workers start while it collects (as after
    # a plan that went serial, the time to its plan not measured): where they are all the plan takes,
    # it weighs what is left of theirs.
    cache["workers"]["automatic"] = 0
    cache["workers"].pop("lead_ms", None)
    path.write_text(json.dumps(cache))
    second = cli("run", "-v", cwd=root)
    assert "while collecting" not in second.stderr, second.stderr
    assert second.returncode == 0
    assert f"start-up {int(start)}ms measured" in second.stderr
    # A cost the project fixes wins over the measurement.
    (root / "pyproject.toml").write_text("[tool.vornale]\nspawn_overhead_ms = 100000\n")
    fixed = cli("run", "-v", cwd=root)
    assert "scheduling: serial (est. " in fixed.stderr and "start-up 100000ms spawn_overhead_ms;" in fixed.stderr


COST = r"[0-9.e+-]+ms"


@needs_two_cpus
def test_the_automatic_plan_takes_the_worker_count_whose_measured_figures_are_best(cli, tmp_path):
    body = "".join(f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(15))
    root = project_with_tests(tmp_path / "p", {f"test_t_{f:02d}.py": body for f in range(12)})
    path = root / ".vornale_cache" / "timings.json"
    assert cli("run", "-n", "2", cwd=root).returncode == 0
    # Two workers start in 10 ms, eight in 400: starting more than two never pays for 180 quick
    # tests, however much the most workers would share out.
    cache = json.loads(path.read_text())
    cache["workers"] = {"start_ms": 100.0, "automatic": 0, "worker_test_ms": 0.01, "result_ms": 0.001,
                        "inprocess_test_ms": 1.0,
                        "by_workers": {"2": {"start_ms": 10.0, "worker_test_ms": 0.01},
                                       "8": {"start_ms": 400.0, "worker_test_ms": 0.01}}}
    path.write_text(json.dumps(cache))
    auto = cli("run", "-v", cwd=root)
    assert auto.returncode == 0 and "  180 passed" in auto.stdout, auto.stdout + auto.stderr
    assert re.search(r"^scheduling: parallel \(est\. .* on 2 workers, the best of 2 to \d+ workers by what runs on "
                     r"each count measured; ", auto.stderr, re.M), auto.stderr
    assert "scheduling: 2 workers (start-up 10ms measured" in auto.stderr, auto.stderr
    assert json.loads(path.read_text())["workers"]["automatic"] == 2
    # A damaged figure per count costs only itself.
    cache = json.loads(path.read_text())
    cache["workers"]["by_workers"] = {"2": {"start_ms": "soon"}, "many": {"start_ms": 1.0}}
    path.write_text(json.dumps(cache))
    damaged = cli("run", "-v", cwd=root)
    assert damaged.returncode == 0 and "  180 passed" in damaged.stdout, damaged.stdout + damaged.stderr
    assert "by what runs on each count measured" not in damaged.stderr


@needs_two_cpus
def test_what_running_the_tests_costs_is_measured_kept_and_weighed_by_the_next_automatic_plan(cli, tmp_path):
    body = "".join(f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(15))
    root = project_with_tests(tmp_path / "p", {f"test_t_{f:02d}.py": body for f in range(12)})
    path = root / ".vornale_cache" / "timings.json"

    def kept() -> dict:
        return json.loads(path.read_text())["workers"]

    explicit = cli("run", "-n", "2", cwd=root)
    assert explicit.returncode == 0 and "  180 passed" in explicit.stdout, explicit.stdout + explicit.stderr
    figures = kept()
    assert 0 <= figures["result_ms"] < 1000 and 0 <= figures["worker_test_ms"] < 1000, figures
    # Kept for the count that measured it as well: more workers cost more each.
    assert 0 <= figures["by_workers"]["2"]["worker_test_ms"] < 1000, figures
    assert "inprocess_test_ms" not in figures and "lead_ms" not in figures, figures  # nothing ran here
    auto = cli("run", "-v", cwd=root)
    assert auto.returncode == 0 and "  180 passed" in auto.stdout
    assert re.search(rf"a test costs {COST} in one process \(assumed\), {COST} on a worker, its imports included "
                     rf"\(measured\), {COST} reading its result \(measured\)\)", auto.stderr), auto.stderr
    assert kept()["lead_ms"] >= 0  # the automatic run timed its way to the plan
    cli("run", "--serial", cwd=root)
    assert 0 <= kept()["inprocess_test_ms"] < 1000
    again = cli("run", "-v", cwd=root)
    assert re.search(rf"a test costs {COST} in one process \(measured\)", again.stderr), again.stderr

    # The last automatic plan stayed in one process, but the kept figures say that workers started
    # while collecting would be ready by the plan and pay: they start, and the outcomes are the same.
    cache = json.loads(path.read_text())
    # (What the figures weigh against stays clear of the machine's moment: a millisecond a test in one
    # process, and no module longer than its tests.)
    cache["workers"].update(automatic=0, start_ms=1.0, lead_ms=60_000.0, worker_test_ms=0.0, result_ms=0.0,
                            inprocess_test_ms=1.0, longest_module_ms=0.0, reimport_ms=0.0)
    path.write_text(json.dumps(cache))
    early = cli("run", "-v", cwd=root)
    assert early.returncode == 0 and "  180 passed" in early.stdout, early.stdout + early.stderr
    assert re.search(r"^scheduling: starting \d+ workers while collecting \(the last automatic plan ran in one "
                     r"process; est\. \d+ms there > \d+ms on \d+ workers( of \d+)? started now, 0ms of their start "
                     r"left at the plan\)$", early.stderr, re.M), early.stderr
    # A damaged figure costs its measurement only: without the time to the plan nothing starts early.
    cache = json.loads(path.read_text())
    cache["workers"].update(automatic=0, lead_ms="soon")
    path.write_text(json.dumps(cache))
    damaged = cli("run", "-v", cwd=root)
    assert damaged.returncode == 0 and "  180 passed" in damaged.stdout, damaged.stdout + damaged.stderr
    assert "while collecting" not in damaged.stderr, damaged.stderr
    assert isinstance(kept()["lead_ms"], float)  # measured afresh


def plan_after_a_serial_run(cli, root: Path, workers: dict) -> Path:
    """Runs the project at `root` once in one process, then makes `workers` the plan its cache keeps.
    Returns the cache's timings file."""
    path = root / ".vornale_cache" / "timings.json"
    assert cli("run", "--serial", cwd=root).returncode == 0
    cache = json.loads(path.read_text())
    cache["workers"] = workers
    path.write_text(json.dumps(cache))
    return path


def slow_imports_after_a_serial_run(cli, tmp_path: Path, workers: dict) -> tuple[Path, Path]:
    """Twelve modules of 15 tests, each taking 0.15 s to import, with `plan_after_a_serial_run`; the
    project fixes a start of workers too costly for any plan to keep them (its early workers, which
    have collected, would otherwise be counted as started). Returns the project and its timings
    file."""
    body = "import time\n\ntime.sleep(0.15)\n" + "".join(
        f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(15))
    root = project_with_tests(tmp_path / "p", {f"test_t_{f:02d}.py": body for f in range(12)})
    (root / "pyproject.toml").write_text("[tool.vornale]\nspawn_overhead_ms = 100000\n")
    return root, plan_after_a_serial_run(cli, root, workers)


@needs_two_cpus
def test_a_run_in_one_process_that_imports_what_its_early_workers_collected_measures_no_cost_a_test(cli, tmp_path):
    # The plan weighs those imports on their own: kept in the cost of a test as well, they would be
    # counted twice, and the next plan would take workers where one process is faster.
    # Each import takes long enough for the workers to be ready before this process has collected
    # every file itself.
    # Two workers last time, which start while this run collects.
    root, path = slow_imports_after_a_serial_run(cli, tmp_path, {"automatic": 2, "inprocess_test_ms": 0.25})
    run = cli("run", "-v", cwd=root)
    assert run.returncode == 0 and "  180 passed" in run.stdout, run.stdout + run.stderr
    assert "scheduling: starting 2 workers while collecting" in run.stderr, run.stderr
    assert re.search(r"^scheduling: serial \(est\. .*ms importing what the workers collected in one process",
                     run.stderr, re.M), run.stderr
    assert json.loads(path.read_text())["workers"]["inprocess_test_ms"] == 0.25


@needs_two_cpus
def test_a_run_in_one_process_keeps_no_test_time_for_importing_what_its_early_workers_collected(cli, tmp_path):
    # The plan weighed importing those modules on its own: were it in their first tests' times, the
    # next run would count it again, and overrate one process. Each import takes 0.15 s, long
    # enough for the workers to be ready before this process has collected every file itself.
    root, path = slow_imports_after_a_serial_run(cli, tmp_path, {"automatic": 2})
    run = cli("run", "-v", cwd=root, env={"SPDLOG_LEVEL": "_vornale::worker_collect=debug"})
    assert run.returncode == 0 and "  180 passed" in run.stdout, run.stdout + run.stderr
    found = re.search(r"collected in workers files=(\d+) here=(\d+)", run.stderr)
    assert found and int(found.group(1)) > int(found.group(2)), run.stderr
    assert re.search(r"^scheduling: serial \(est\. .*ms importing what the workers collected in one process",
                     run.stderr, re.M), run.stderr
    first_tests = [entry["duration_ms"] for test, entry in json.loads(path.read_text())["timings"].items()
                   if test.endswith("::test_0")]
    assert len(first_tests) == 12 and max(first_tests) < 100, first_tests


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["one-process", "workers"])
def test_a_warm_run_keeps_no_test_time_for_importing_the_test_module(cli, tmp_path, mode):
    """A warm run collects from its cache and imports a module as it finds its first test: the import
    (a second here) is no time of that test's, in one process as on a worker. Were it kept, the next
    plan would read one process as slower than it is after a run in it, and faster after a run on
    workers."""
    body = ("import time\nfrom pathlib import Path\n\ntime.sleep(1.0)\n"
            "Path(__file__).with_suffix('.imported').touch()\n"
            + "".join(f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(2)))
    root = project_with_tests(tmp_path / "p", {f"test_s_{f}.py": body for f in range(3)})
    assert cli("run", "--serial", cwd=root).returncode == 0
    for marker in (root / "tests").glob("*.imported"):
        marker.unlink()
    report = root / "report.json"
    run = cli("run", *mode, "--json", str(report), cwd=root)
    assert run.returncode == 0 and "  6 passed" in run.stdout, run.stdout + run.stderr
    assert len(list((root / "tests").glob("*.imported"))) == 3  # each module was imported again
    reported = {t["name"]: t["extra"]["durationMs"] for t in json.loads(report.read_text())["results"]["tests"]}
    kept = {test: entry["duration_ms"]
            for test, entry in json.loads((root / ".vornale_cache" / "timings.json").read_text())["timings"].items()}
    # Below the import's second: a worker's first test also pays what the worker itself loads for it,
    # a few milliseconds here, which a sanitized build beside other tests' runs made 0.72 s.
    assert len(reported) == 6 and max(reported.values()) < 900, reported
    assert len(kept) == 6 and max(kept.values()) < 900, kept


@needs_two_cpus
def test_a_warm_run_in_one_process_keeps_what_the_tests_share_as_one_import(cli, tmp_path):
    """Every module imports a helper that takes 0.3 s: a warm run in one process pays it once, as it
    finds its first test. That is kept as an import paid once, not as 1.5 ms on each of 200 tests
    (which workers, measuring their own tests, would soon bring down), and the next plan adds it once
    to one process."""
    body = "import shared_thing\n" + "".join(f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(20))
    root = project_with_tests(tmp_path / "p", {f"test_m_{f}.py": body for f in range(10)})
    (root / "tests" / "shared_thing.py").write_text("import time\n\ntime.sleep(0.3)\n")
    for _ in range(2):
        run = cli("run", "--serial", cwd=root)
        assert run.returncode == 0 and "  200 passed" in run.stdout, run.stdout + run.stderr
    kept = json.loads((root / ".vornale_cache" / "timings.json").read_text())["workers"]
    assert kept["ready_lead_ms"] >= 250 and kept["inprocess_test_ms"] < 0.75, kept
    run = cli("run", "-v", cwd=root)
    assert run.returncode == 0 and "  200 passed" in run.stdout, run.stdout + run.stderr
    assert re.search(r"^scheduling: \w+ \(est\. .*ms importing what the tests share in one process", run.stderr,
                     re.M), run.stderr


@needs_two_cpus
def test_the_plan_an_automatic_run_keeps_for_the_next_weighs_nothing_its_early_workers_hold(cli, tmp_path):
    # The early workers import every module, slowly: this run keeps the tests on them rather than
    # import it all again, but the next starts afresh, where one process imports each module once
    # and its few quick tests do not pay for starting workers.
    body = "import time\n\ntime.sleep(0.2)\n" + "".join(f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(3))
    root = project_with_tests(tmp_path / "p", {f"test_s_{f}.py": body for f in range(4)})
    path = plan_after_a_serial_run(cli, root, {"automatic": 2, "start_ms": 50.0})
    run = cli("run", "-v", cwd=root)
    assert run.returncode == 0 and "  12 passed" in run.stdout, run.stdout + run.stderr
    assert "scheduling: starting 2 workers while collecting" in run.stderr, run.stderr
    assert re.search(r"^scheduling: parallel \(est\. \d+ms \+ \d+ms importing what the workers collected", run.stderr,
                     re.M), run.stderr
    assert json.loads(path.read_text())["workers"]["automatic"] == 0


@needs_two_cpus
def test_runs_that_stay_on_workers_bring_down_what_a_test_was_kept_to_cost_one_process(cli, tmp_path):
    # A slow run once kept 2 ms a test in one process: 200 trivial tests look faster on workers, and
    # an automatic plan that stays there never measures one process again. Each run on workers
    # measures what a test costs a worker and its result the main process (a small
    # fraction of a millisecond), the most one process would pay, and takes the kept figure halfway
    # down to it; the plan weighs one process by it again.
    body = "".join(f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(20))
    root = project_with_tests(tmp_path / "p", {f"test_m_{f:02d}.py": body for f in range(10)})
    path = plan_after_a_serial_run(cli, root, {"automatic": 2, "inprocess_test_ms": 2.0})
    kept = [2.0]
    for _ in range(2):
        run = cli("run", "-n", "2", cwd=root)
        assert run.returncode == 0 and "  200 passed" in run.stdout, run.stdout + run.stderr
        kept.append(json.loads(path.read_text())["workers"]["inprocess_test_ms"])
    # Halfway down each time, toward what a loaded machine (a sanitized build beside other tests) may
    # measure at a few tenths of a millisecond.
    assert kept[0] > kept[1] > kept[2] and kept[1] < 1.5 and kept[2] < 1.0, kept
    run = cli("run", "-v", cwd=root)
    found = re.search(r"a test costs ([0-9.e+-]+)ms in one process \(measured\)", run.stderr)
    assert found and float(found.group(1)) == pytest.approx(kept[2], rel=0.01), run.stderr


@pytest.mark.parametrize("files, workers, measured", [
    (10, 2, True),
    # As many workers as groups or nearly: most groups are some worker's first.
    (10, 8, True),
    (10, 10, True),
    # Too few tests on the workers to tell anything.
    (4, 8, False),
])
def test_every_run_of_enough_tests_on_workers_measures_what_a_workers_test_costs(cli, tmp_path, files, workers,
                                                                                 measured):
    body = "".join(f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(20))
    root = project_with_tests(tmp_path / "p", {f"test_m_{f:02d}.py": body for f in range(files)})
    run = cli("run", "-n", str(workers), cwd=root)
    assert run.returncode == 0 and f"  {20 * files} passed" in run.stdout, run.stdout + run.stderr
    kept = json.loads((root / ".vornale_cache" / "timings.json").read_text()).get("workers", {})
    if measured:
        assert 0 <= kept["worker_test_ms"] < 1000 and 0 <= kept["result_ms"] < 1000, kept
    else:
        assert "worker_test_ms" not in kept and "result_ms" not in kept, kept


@needs_two_cpus
def test_a_suite_whose_longest_test_outlasts_the_workers_gain_stays_in_one_process(cli, tmp_path):
    # Eight workers would share out the thirty quick tests, but one of them still runs the long one
    # whole, after its start: one process is done first, on the first run (from the pre-scan) and
    # on the next (from the timings).
    quick = "".join(f"\ndef test_{t}():\n    assert {t} == {t}\n" for t in range(30))
    root = project_with_tests(tmp_path / "p", {"test_long.py": "import time\n\n\ndef test_long():\n"
                                                              "    time.sleep(0.5)\n" + quick})
    for run in ("first", "timed"):
        result = cli("run", "-v", cwd=root)
        assert result.returncode == 0 and "  31 passed" in result.stdout, result.stdout + result.stderr
        assert re.search(r"^scheduling: serial \(est\. \d+ms in one process <= \d+ms on \d+ workers", result.stderr,
                         re.M), (run, result.stderr)
        assert "while collecting" not in result.stderr, (run, result.stderr)


SLOW_MODULE = '''import os
import time
from pathlib import Path

import vornale as vor


def settle() -> None:
    time.sleep(0.15)


@vor.fixture(lifetime="module")
def slow() -> int:
    settle()
    return 1


def test_a(slow: vor.Fixture[int]):
    with open(Path(__file__).parent.parent / "pids.txt", "a") as log:
        log.write(f"{{os.getpid()}}\\n")
    assert slow == 1


def test_b(slow: vor.Fixture[int]):
    assert slow == {expected}


def test_c():
    pass
'''


def slow_fixture_project(root: Path, modules: int) -> Path:
    # The last module's test_b fails: a failure reached on a worker is reported as in one process.
    return project_with_tests(root, {f"test_slow_{m}.py": SLOW_MODULE.format(expected=2 if m == modules - 1 else 1)
                                for m in range(modules)})


@needs_two_cpus
def test_workers_join_a_run_begun_in_one_process_when_its_tests_prove_slow(cli, tmp_path):
    # No fixture names a sleep of its own: the first run's estimate is tiny, its module fixtures take
    # 150 ms each.
    modules = 20
    root = slow_fixture_project(tmp_path / "p", modules)
    serial = outcomes(cli, slow_fixture_project(tmp_path / "s", modules), "--serial")
    # The first run: workers join it (below), and every outcome is the one a run in one process gives.
    status, tests, summary = outcomes(cli, root, "-v")
    assert (status, tests, summary) == serial
    assert len(tests) == 3 * modules and tests[f"tests/test_slow_{modules - 1}.py::test_b"] == "failed"
    run = cli("run", "-v", cwd=root)  # now timed: the estimate is right and chooses workers at once
    assert "scheduling: parallel (est. " in run.stderr, run.stderr
    # Without timings again: the pace of the first modules shows, workers join this process, which
    # goes on with the tests meanwhile.
    (root / ".vornale_cache" / "timings.json").unlink()
    (root / "pids.txt").unlink()
    run = cli("run", "-v", cwd=root)
    assert run.returncode == 1
    assert "scheduling: serial (est. " in run.stderr, run.stderr
    joined = [line for line in run.stderr.splitlines() if re.search(r" joins? this process for the remaining ", line)]
    assert len(joined) == 1, run.stderr
    pids = (root / "pids.txt").read_text().split()
    assert len(pids) == modules and pids[0] == pids[1] and len(set(pids)) > 1
    # This process went on with modules after the workers joined: more than the ones before.
    left = int(re.search(r"remaining (\d+) tests", joined[0]).group(1))
    assert pids.count(pids[0]) > (3 * modules - left) // 3, (pids, joined)
    # A failure limit counts across the whole run: such a run stays in one process.
    (root / ".vornale_cache" / "timings.json").unlink()
    (root / "pids.txt").unlink()
    limited = cli("run", "-v", "--maxfail", "5", cwd=root)
    assert not re.search(r" joins? this process ", limited.stderr)
    assert len(set((root / "pids.txt").read_text().split())) == 1


PAUSED_MODULE = '''import os
import time
from pathlib import Path


def pause():
    time.sleep(0.012)
    with open(Path(__file__).parent.parent / "pids.txt", "a") as log:
        log.write(f"{{__name__}} {{os.getpid()}}\\n")
{tests}'''


def long_and_short_module_project(root: Path) -> Path:
    def module(tests: int, failing: int | None = None) -> str:
        return PAUSED_MODULE.format(tests="".join(
            f"\n\ndef test_{t}():\n    pause()\n    assert {t} != {failing}\n" for t in range(tests)))
    return project_with_tests(root, {"test_long.py": module(50), "test_short.py": module(15, failing=7)})


@needs_two_cpus
def test_a_worker_joins_for_the_modules_after_a_long_one_this_process_is_at(cli, tmp_path):
    # Two files, too few to collect in a worker, and an estimate that cannot see the pauses: the run
    # begins in one process with the long module (600 ms). Once the pace shows, what is left of it
    # is longer than a worker's start and the short module together: a worker runs that one meanwhile.
    root = long_and_short_module_project(tmp_path / "p")
    serial = outcomes(cli, long_and_short_module_project(tmp_path / "s"), "--serial")
    assert serial[0] == 1 and serial[1]["tests/test_short.py::test_7"] == "failed"
    run = cli("run", "-v", "--json", str(root / "report.json"), cwd=root)
    assert "scheduling: serial (est. " in run.stderr, run.stderr
    joined = [line for line in run.stderr.splitlines() if re.search(r" joins? this process for the remaining ", line)]
    assert len(joined) == 1 and "the remaining 15 tests" in joined[0], run.stderr
    pids: dict[str, set[str]] = {}
    for line in (root / "pids.txt").read_text().splitlines():
        module, pid = line.split()
        pids.setdefault(module.rsplit(".", 1)[-1], set()).add(pid)
    assert len(pids["test_long"]) == 1 and len(pids["test_short"]) == 1 and pids["test_long"] != pids["test_short"]
    tests = {rel(t["name"]): t["status"] for t in json.loads((root / "report.json").read_text())["results"]["tests"]}
    assert (run.returncode, tests) == serial[:2]
    assert serial[2] in run.stdout


SLOW_IMPORT = '''import os
import time
from pathlib import Path

time.sleep(0.1)


def test_a():
    with open(Path(__file__).parent.parent / "pids.txt", "a") as log:
        log.write(f"{os.getpid()}\\n")


def test_b():
    pass
'''


@needs_two_cpus
def test_a_first_run_on_workers_takes_more_once_its_tests_prove_slow(cli, tmp_path):

    def project(root: Path) -> Path:
        # Half the files import slowly and define no fixture: the workers started while collecting
        # take them, and the plan stays on those where it may take more. The others' module
        # fixtures take 150 ms that no estimate sees.
        return project_with_tests(root, {f"test_slow_{m:02d}.py": SLOW_IMPORT if m % 2 == 0 else
                                         SLOW_MODULE.format(expected=2 if m == 15 else 1) for m in range(16)})

    serial = outcomes(cli, project(tmp_path / "s"), "--serial")
    assert serial[0] == 1 and serial[1]["tests/test_slow_15.py::test_b"] == "failed"
    root = project(tmp_path / "p")
    report = root / "report.json"
    run = cli("run", "-v", "--json", str(report), cwd=root)
    tests = {rel(t["name"]): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert (run.returncode, tests) == serial[:2]
    assert serial[2] in run.stdout
    chosen = re.search(r"^scheduling: (\d+) workers \(.*, (\d+) CPUs\)$", run.stderr, re.M)
    joined = re.findall(r"^scheduling: (\d+) more workers? joins? the (\d+): the tests prove far slower than estimated$",
                        run.stderr, re.M)
    # A machine slow enough to keep the plan in one process (a sanitized build on two busy cores)
    # has workers join that process instead, if any: none join a phase of workers.
    assert chosen or "scheduling: serial (est. " in run.stderr, run.stderr
    workers, most = (int(chosen.group(1)), min(int(chosen.group(2)), 16)) if chosen else (0, 0)
    pids = set((root / "pids.txt").read_text().split())
    if workers < most:
        # As many more as the plan may take, up to one per group still queued; they ran modules.
        assert len(joined) == 1 and joined[0][1] == chosen.group(1), run.stderr
        assert workers < workers + int(joined[0][0]) <= most
        assert len(pids) > workers, (pids, run.stderr)
    else:
        assert joined == [], run.stderr
    # Timed now, the next run's plan weighs what the tests take: nothing joins it. It starts while
    # collecting as many workers as the first run took in the end.
    (root / "pids.txt").unlink()
    again = cli("run", "-v", cwd=root)
    assert again.returncode == 1 and " more worker" not in again.stderr, again.stderr
    if joined:
        assert f"(the last automatic plan took {workers + int(joined[0][0])})" in again.stderr, again.stderr


@needs_four_cpus
def test_workers_that_wait_with_nothing_collected_are_weighed_at_what_they_import_first(cli, tmp_path):
    # Every test module imports one that takes 0.3 s to import; one lists its tests only once
    # imported (and takes 0.4 s more), so the workers started while collecting are up and waiting
    # long before the plan. Those that collected nothing import the shared module at their first
    # group: a phase measures what that took them, and the next automatic plan counts it as what is
    # left of their start, where counting them as started would have them work from the plan on.
    sleepy = "".join(f"\ndef test_{t}():\n    time.sleep(0.03)\n" for t in range(6))
    files = {f"test_m{f}.py": "import time\nimport heavy\n" + sleepy for f in range(5)}
    files["heavy.py"] = "import time\ntime.sleep(0.3)\n"
    files["test_dyn.py"] = ("import time\nimport heavy\ntime.sleep(0.4)\nfor _i in range(3):\n"
                            "    globals()[f'test_d{_i}'] = lambda: None\n")
    root = project_with_tests(tmp_path / "p", files)
    path = root / ".vornale_cache" / "timings.json"
    for _ in range(2):  # the second run finds every module's items kept but the one that binds its own
        run = cli("run", "-n", "3", cwd=root)
        assert run.returncode == 0 and "  33 passed" in run.stdout, run.stdout + run.stderr
    assert json.loads(path.read_text())["workers"]["ready_lead_ms"] >= 300
    cache = json.loads(path.read_text())
    cache["workers"]["automatic"] = 3
    path.write_text(json.dumps(cache))
    # The file written anew keeps no module's items: an explicit run collects them again and leaves
    # the automatic plan's count as it is.
    assert cli("run", "-n", "3", cwd=root).returncode == 0
    assert json.loads(path.read_text())["workers"]["automatic"] == 3
    run = cli("run", "-v", cwd=root)
    assert run.returncode == 0 and "  33 passed" in run.stdout, run.stdout + run.stderr
    assert "scheduling: starting 3 workers while collecting" in run.stderr, run.stderr
    found = re.search(r"start-up (\d+)ms a waiting worker's import of what the tests share, measured", run.stderr)
    assert found and int(found.group(1)) >= 300, run.stderr
