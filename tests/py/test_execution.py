"""The timing cache across runs of the command line."""

from __future__ import annotations

import json
import shutil
from pathlib import Path



def cache_of(root: Path) -> dict:
    """The cache document, its node ids taken from the tests folder on."""
    data = json.loads((root / ".vornale_cache" / "timings.json").read_text())
    data["timings"] = {name[name.index("tests/"):]: entry for name, entry in data["timings"].items()}
    return data


def test_cache_is_written_whole_and_records_outcomes(project, cli):
    root = project("exec_mixed")
    cli("run", "--serial", cwd=root, env={"PYTHONDONTWRITEBYTECODE": "1"})
    text = (root / ".vornale_cache" / "timings.json").read_text()
    assert text.startswith('{\n  "version": 2,\n  "timings": {\n')
    assert not text.endswith("\n")
    names = list(json.loads(text)["timings"])
    assert names == sorted(names, key=lambda s: s.encode())
    data = cache_of(root)
    assert list(data) == ["version", "timings", "modules"]
    assert data["timings"]["tests/test_basic.py::test_wrong"]["last_outcome"] == "failed"
    assert data["timings"]["tests/test_basic.py::test_add"]["last_outcome"] == "passed"
    assert list(data["timings"]["tests/test_basic.py::test_add"]) == ["duration_ms", "age", "last_outcome", "flaky_count"]
    # Keys relative to the root directory, so the cache moves with the project.
    assert all(name.startswith("./tests/") for name in names) and all(p.startswith("./tests/") for p in data["modules"])
    # Nothing left behind by the whole-file writes: only the caches, the collector stamp, the
    # folder's .gitignore and (bytecode writing being off) the compiled test modules.
    assert sorted(p.name for p in (root / ".vornale_cache").iterdir()) == [
        ".gitignore", "code", "collector", "prescan", "timings.json"]
    assert all(p.name.endswith(".pyc") for p in (root / ".vornale_cache" / "code").iterdir())


def test_a_partial_run_keeps_the_other_tests(project, cli):
    root = project("exec_mixed")
    cli("run", "--serial", cwd=root)
    cli("run", "--serial", "tests/test_params.py", cwd=root)
    data = cache_of(root)
    assert data["timings"]["tests/test_basic.py::test_wrong"]["last_outcome"] == "failed"
    assert data["timings"]["tests/test_basic.py::test_wrong"]["age"] == 1
    assert data["timings"]["tests/test_params.py::test_config"]["age"] == 0


def test_a_corrupt_cache_is_rebuilt_silently(project, cli):
    root = project("exec_mixed")
    (root / ".vornale_cache").mkdir()
    (root / ".vornale_cache" / "timings.json").write_text("{ not json")
    result = cli("run", "--serial", cwd=root)
    assert result.returncode == 1
    assert "timings" not in result.stderr
    assert cache_of(root)["version"] == 2


def run_order(cli, root: Path, *args: str) -> list[str]:
    log = root / "order.log"
    log.unlink(missing_ok=True)
    cli("run", *args, cwd=root)
    seen: list[str] = []
    for module in log.read_text().split():
        if module not in seen:
            seen.append(module)
    return seen


def test_the_cache_orders_later_runs(project, cli):
    root = project("exec_order")
    # Cold cache: the module with most tests first.
    assert run_order(cli, root) == ["c", "b", "a"]

    def set_durations(per_test: dict[str, float]) -> None:
        path = root / ".vornale_cache" / "timings.json"
        data = json.loads(path.read_text())
        for name, entry in data["timings"].items():
            entry["duration_ms"] = per_test[name.split("::")[0][-4]]
        path.write_text(json.dumps(data))

    set_durations({"a": 5000.0, "b": 10.0, "c": 100.0})
    assert run_order(cli, root) == ["a", "c", "b"]
    set_durations({"a": 5000.0, "b": 10.0, "c": 100.0})
    assert run_order(cli, root, "--schedule", "failed-first") == ["c", "a", "b"]


def test_failures_first_runs_the_failed_module_first(project, cli):
    root = project("exec_order")
    run_order(cli, root)  # test_c_3 fails and is remembered

    def longest_is_a() -> None:
        path = root / ".vornale_cache" / "timings.json"
        data = json.loads(path.read_text())
        for name, entry in data["timings"].items():
            entry["duration_ms"] = {"a": 5000.0, "b": 10.0, "c": 100.0}[name.split("::")[0][-4]]
        path.write_text(json.dumps(data))

    for args in (["--ff"], ["--failed=first"], ["--ff", "--serial"], ["--schedule", "failed-first", "--serial"]):
        longest_is_a()
        assert run_order(cli, root, *args) == ["c", "a", "b"], args
    longest_is_a()
    assert run_order(cli, root) == ["a", "c", "b"]
    # Workers take the groups in the same order; the strategy line tells which one was used.
    longest_is_a()
    shown = cli("run", "-v", "--ff", "-n", "2", cwd=root)
    assert "scheduling: strategy FailedFirst\n" in shown.stdout + shown.stderr
    assert "1 failed" in shown.stdout


def test_coverage_is_measured_around_the_run(project, cli):
    root = project("exec_cov")
    result = cli("run", "--cov", cwd=root)
    assert result.returncode == 0, result.stderr
    assert "coverage report failed" not in result.stderr
    assert "calc.py       4      1    75%   6" in result.stdout
    # A run that stops early (a collection error) makes no report.
    (root / "tests" / "test_broken.py").write_text("import no_such_module_here\n\ndef test_x():\n    pass\n")
    early = cli("run", "--cov", cwd=root)
    assert early.returncode == 3, early.stdout + early.stderr
    assert "TOTAL" not in early.stdout + early.stderr


def test_retries_turn_a_late_pass_into_a_flaky_result(project, cli):
    root = project("exec_flaky")
    result = cli("run", "--serial", "--retries", "2", cwd=root)
    assert result.returncode == 1, result.stdout
    assert "1 flaky" in result.stdout
    timings = cache_of(root)["timings"]
    assert timings["tests/test_flaky.py::test_passes_second_time"]["last_outcome"] == "flaky"
    assert timings["tests/test_flaky.py::test_passes_second_time"]["flaky_count"] == 1
    assert timings["tests/test_flaky.py::test_always_fails"]["last_outcome"] == "failed"


def test_fixture_lifetimes_end_at_their_boundaries(project, cli):
    root = project("exec_lifetimes")
    result = cli("run", "--serial", "--warnings", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (root / "events.log").read_text().split("\n")[:-1] == [
        "process up", "module up",
        "test up", "run first", "test down",
        "test up", "run second", "test down",
        "module down",
        "package up", "module up", "test up", "run p1", "test down", "module down",
        "task up", "run p2",
        "package down",
        "task down",
        "process down",
    ]
    # The package declaration holds two modules together, and says so.
    assert 'per_package (lifetime="package") co-locates 2 modules onto one worker' in result.stdout


THREAD_PROBE = """\
import os
from pathlib import Path

def record_threads(where):
    folder = Path(__file__).resolve().parent.parent / "threads"
    folder.mkdir(exist_ok=True)
    (folder / where).write_text(str(len(os.listdir("/proc/self/task"))))
"""


def test_a_large_cache_is_read_while_files_are_found_but_never_beside_project_code(tmp_path, cli):
    """The cache file is read on a thread of its own during discovery; a conftest, a test module or a
    test that forks must still see a process with one thread."""
    root = tmp_path / "big_cache"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "conftest.py").write_text(THREAD_PROBE + "record_threads('conftest')\n")
    (root / "tests" / "test_a.py").write_text(
        THREAD_PROBE + "record_threads('import')\n\ndef test_a():\n    record_threads('test')\n")
    # Far more entries than the run has tests: reading them outlasts finding two files.
    entries = {f"{root}/tests/test_gone_{i}.py::test_{i}": {"duration_ms": 1.5, "age": 0, "last_outcome": "passed",
                                                           "flaky_count": 0} for i in range(100_000)}
    (root / ".vornale_cache").mkdir()
    (root / ".vornale_cache" / "timings.json").write_text(json.dumps({"version": 2, "timings": entries}))
    result = cli("run", "--serial", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    seen = {p.name: p.read_text() for p in (root / "threads").iterdir()}
    assert seen == {"conftest": "1", "import": "1", "test": "1"}
    # The cache was read all the same: the other tests' entries were kept and aged.
    data = json.loads((root / ".vornale_cache" / "timings.json").read_text())
    assert data["timings"]["./tests/test_gone_7.py::test_7"]["age"] == 1
    assert len(data["timings"]) == 100_001


SLOW_MODULE = """\
import os
import time
from pathlib import Path

import vornale as vor


@vor.fixture(lifetime="module")
def slow() -> int:
    time.sleep(0.4)
    (Path(__file__).resolve().parent / "ran_on").mkdir(exist_ok=True)
    (Path(__file__).resolve().parent / "ran_on" / Path(__file__).stem).write_text(str(os.getpid()))
    return 1


def test_one(slow: vor.Fixture[int]):
    assert slow == 1


def test_two(slow: vor.Fixture[int]):
    assert slow == 1
"""


QUICK_MODULE = """\
import vornale as vor


@vor.fixture
def one() -> int:
    return 1


"""


def test_modules_whose_time_nothing_told_are_not_held_behind_each_other_on_one_worker(tmp_path, cli):
    """On a first run nothing tells that a module fixture sleeps, and such modules come late in the
    queue. Quick groups are written to a worker ahead of need; were these among the last ones, one
    worker would run them one after the other while the other waits with nothing to do. (Every
    module defines a fixture, so that this process collects them all and the queue's order alone
    decides who takes what.)"""
    root = tmp_path / "unknown_tail"
    tests = root / "tests"
    tests.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for m in range(40):
        (tests / f"test_quick_{m:02d}.py").write_text(
            QUICK_MODULE + "".join(f"def test_{t}(one: vor.Fixture[int]):\n    assert one == 1\n\n" for t in range(20)))
    for m in range(2):
        (tests / f"test_slow_{m}.py").write_text(SLOW_MODULE)
    for m in range(4):
        (tests / f"test_last_{m}.py").write_text(QUICK_MODULE + "def test_last(one: vor.Fixture[int]):\n    assert one == 1\n")
    for run in ("first", "timed"):
        shutil.rmtree(tests / "ran_on", ignore_errors=True)
        result = cli("run", "-n", "2", cwd=root)
        assert result.returncode == 0, result.stdout + result.stderr
        pids = {p.name: p.read_text() for p in (tests / "ran_on").iterdir()}
        assert set(pids) == {"test_slow_0", "test_slow_1"}, run
        assert pids["test_slow_0"] != pids["test_slow_1"], (run, result.stdout)
