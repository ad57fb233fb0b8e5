"""The worker interpreter driven over its pipes: task lines in, one JSON line per event out."""

from __future__ import annotations

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

READ_TIMEOUT = 30


class Worker:
    """`python -m vornale._bridge.worker` with a reader thread on its standard output."""

    def __init__(self, cwd: Path) -> None:
        self.proc = subprocess.Popen([sys.executable, "-m", "vornale._bridge.worker"], cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines: queue.Queue[bytes | None] = queue.Queue()
        # The bare lines it wrote: the first says it waits for its first task, any later one wakes
        # a reader of the results area (this worker has none, and writes every line to the stream).
        self.bare: queue.Queue[int] = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self) -> None:
        for number, raw in enumerate(self.proc.stdout):
            if raw == b"\n":
                self.bare.put(number)
            else:
                self.lines.put(raw)
        self.lines.put(None)

    def send(self, text: str) -> None:
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def read(self, results: int) -> list[dict]:
        """Every line up to and including the `results`-th result line, parsed."""
        got, seen = [], 0
        deadline = time.monotonic() + READ_TIMEOUT
        while seen < results:
            raw = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            assert raw is not None, f"worker ended early; stderr:\n{self.proc.stderr.read().decode()}"
            assert raw.endswith(b"\n")
            line = json.loads(raw.decode("utf-8"))
            assert isinstance(line, dict)
            got.append(line)
            if "type" not in line:
                seen += 1
        return got

    def close(self) -> tuple[list[dict], int, str]:
        """Closes standard input; answers the remaining lines, the exit status and standard error."""
        self.proc.stdin.close()
        rest = []
        while (raw := self.lines.get(timeout=READ_TIMEOUT)) is not None:
            rest.append(json.loads(raw.decode("utf-8")))
        status = self.proc.wait(timeout=READ_TIMEOUT)
        return rest, status, self.proc.stderr.read().decode()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def worker_project(project):
    root = project("pyexec_worker")
    workers = []

    def start() -> Worker:
        workers.append(Worker(root))
        return workers[-1]

    yield root, start
    for w in workers:
        w.kill()


def task(root: Path, modules: dict[str, list[str]], **extra) -> str:
    """A task line with the members in the order the core writes them."""
    line = {
        "protocol_version": 7,
        "modules": [
            {"module_path": str(root / path),
             "items": [{"fn_name": name, "param_id": None, "node_id": f"{root / path}::{name}", "markers": []}
                       for name in names]}
            for path, names in modules.items()
        ],
        "conftest_paths": [str(root / "conftest.py")],
        "fixture_modules": [{"module": str(root / "tests/pkg/__fixtures__.py"), "anchor": str(root / "tests/pkg")}],
        "plugins": {"modules": [], "settings": {}},
        "timeout_secs": None,
        "keep_tmp": "cleanup",
        "rootdir": str(root),
    }
    line.update(extra)
    return json.dumps(line, ensure_ascii=False, separators=(",", ":"))


def results_of(lines: list[dict]) -> list[dict]:
    return [line for line in lines if "type" not in line]


def test_worker_answers_each_item_in_order_whatever_the_tests_print(worker_project):
    root, start = worker_project
    worker = start()
    # Prewarmed, it says it waits before its first line, and nothing more before a task arrives.
    assert worker.bare.get(timeout=READ_TIMEOUT) == 0
    time.sleep(0.3)
    assert worker.lines.empty()
    names = ["test_prints_json_looking_lines", "test_reads_stdin", "test_fails", "test_async"]
    worker.send(task(root, {"tests/test_print.py": names}))
    lines = worker.read(len(names))
    results = results_of(lines)
    assert [r["node_id"] for r in results] == [f"{root}/tests/test_print.py::{n}" for n in names]
    assert [r["outcome"] for r in results] == ["passed", "passed", "failed", "passed"]
    assert all(r["protocol_version"] == 7 and isinstance(r["duration_ms"], float) for r in results)
    failed = results[2]
    assert (failed["message"], failed["left"], failed["right"], failed["op"]) == (
        "assert 'ünïcode' == 'ascii'", "'ünïcode'", "'ascii'", "==")
    assert isinstance(failed["lineno"], int) and failed["frames"][0]["locals"] == []
    assert failed["field_diffs"] == []

    # The module fixture's broken teardown arrives as a warning diagnostic after end_module.
    rest, status, stderr = worker.close()
    diagnostics = [line for line in lines + rest if line.get("type") == "diagnostic"]
    assert [(d["severity"], d["context"]) for d in diagnostics] == [
        ("warning", f"end_module({root}/tests/test_print.py)")]
    assert "module cleanup broke" in diagnostics[0]["message"]
    assert set(diagnostics[0]) == {"type", "severity", "context", "message", "file", "lineno"}
    assert status == 0
    assert "plain text" in stderr and '"fake::x"' in stderr
    assert not [line for line in rest if "type" not in line]


def test_worker_ends_packages_after_their_task_and_the_process_at_eof(worker_project):
    root, start = worker_project
    worker = start()
    worker.send(task(root, {"tests/pkg/test_in_pkg.py": ["test_pkg"]}))
    assert [r["outcome"] for r in results_of(worker.read(1))] == ["passed"]
    worker.send(task(root, {"tests/test_after.py": ["test_after"]}))
    assert [r["outcome"] for r in results_of(worker.read(1))] == ["passed"]
    worker.send(task(root, {"tests/test_print.py": ["test_prints_json_looking_lines"]}))
    assert [r["outcome"] for r in results_of(worker.read(1))] == ["passed"]
    _, status, _ = worker.close()
    assert status == 0
    assert (root / "events.log").read_text().splitlines() == [
        "pkg up", "pkg test runs", "pkg down", "after runs", "proc up", "mod up", "mod down", "proc down"]


def test_worker_passes_show_locals_and_time_outs_on(worker_project):
    root, start = worker_project
    (root / "tests/test_slow.py").write_text(
        "import time\n\ndef test_slow():\n    time.sleep(5)\n\n"
        "def test_local():\n    count = 41\n    assert count == 42\n")
    worker = start()
    worker.send(task(root, {"tests/test_slow.py": ["test_slow", "test_local"]}, timeout_secs=1,
                     show_locals=True))
    slow, local = results_of(worker.read(2))
    assert (slow["outcome"], slow["message"]) == ("timeout", "Test exceeded 1s timeout")
    assert local["frames"][0]["locals"] == [["count", "41"]]


def test_worker_session_failure_answers_every_item(worker_project):
    root, start = worker_project
    (root / "conftest.py").write_text("raise RuntimeError('boom')\n")
    worker = start()
    for _ in range(2):
        worker.send(task(root, {"tests/test_print.py": ["test_reads_stdin", "test_fails"]}))
        results = results_of(worker.read(2))
        assert [(r["outcome"], r["message"]) for r in results] == [
            ("error", f"worker session setup failed: ConftestImportError: {root}/conftest.py could not be "
                      "imported: RuntimeError: boom")] * 2
        assert all(r["file"] == "" and r["lineno"] == 0 and r["frames"] == [] for r in results)
    _, status, _ = worker.close()
    assert status == 0


def test_worker_survives_a_bad_task_line(worker_project):
    root, start = worker_project
    worker = start()
    worker.send("this is not json")
    worker.send('{"modules": [{"module_path": 3, "items": [{"node_id": "a::b"}]}]}')
    lines = worker.read(1)
    assert lines[0] == {"type": "trace", "level": "error", "module": "vornale._bridge.worker",
                        "message": "task line is not JSON: Expecting value: line 1 column 1 (char 0); "
                                   "the task is ignored"}
    assert results_of(lines)[0]["outcome"] == "error"
    assert results_of(lines)[0]["node_id"] == "a::b"
    worker.send(task(root, {"tests/test_print.py": ["test_reads_stdin"]}))
    assert results_of(worker.read(1))[0]["outcome"] == "passed"


def test_worker_whose_reader_is_gone_ends_quietly(worker_project):
    root, _ = worker_project
    proc = subprocess.Popen([sys.executable, "-m", "vornale._bridge.worker"], cwd=root, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()
    _, stderr = proc.communicate(task(root, {"tests/test_print.py": ["test_reads_stdin"]}).encode() + b"\n",
                                 timeout=READ_TIMEOUT)
    assert proc.returncode == 0
    assert b"Traceback" not in stderr


SLOW_THEN_TWO = ("import time\nfrom pathlib import Path\n\n"
                 "def test_slow():\n    Path('slow.started').touch()\n    time.sleep(3)\n\n"
                 "def test_second():\n    pass\n\ndef test_third():\n    pass\n")


@pytest.mark.parametrize("how", ["stop signal", "ctrl-c"])
def test_a_stopped_worker_starts_no_further_test(worker_project, how):
    root, start = worker_project
    (root / "tests/test_stop.py").write_text(SLOW_THEN_TWO)
    worker = start()
    worker.send(task(root, {"tests/test_stop.py": ["test_slow", "test_second", "test_third"]}))
    deadline = time.monotonic() + READ_TIMEOUT
    while not (root / "slow.started").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    worker.proc.send_signal(signal.SIGUSR2 if how == "stop signal" else signal.SIGINT)
    lines = worker.read(1)
    first = results_of(lines)[0]
    events = []
    while not events or events[-1].get("type") != "stopped":
        events.append(json.loads(worker.lines.get(timeout=READ_TIMEOUT)))
    assert [e["type"] for e in events] == ["stopped"]
    slow = f"{root}/tests/test_stop.py::test_slow"
    if how == "stop signal":
        # The running test finishes as it would have; the others never start.
        assert first["outcome"] == "passed"
        assert [line.get("type") for line in lines] == [None]
    else:
        # The interrupted test says so, by name, just before its result.
        assert (first["outcome"], first["message"]) == ("error", f"{slow} — interrupted (KeyboardInterrupt)")
        assert lines[:-1] == [{"type": "interrupted", "node_id": slow}]
    # Later tasks run nothing either; the worker still ends cleanly at the end of its input.
    worker.send(task(root, {"tests/test_stop.py": ["test_third"]}))
    assert json.loads(worker.lines.get(timeout=READ_TIMEOUT))["type"] == "stopped"
    rest, status, _ = worker.close()
    assert not results_of(rest)
    assert status == 0


def test_under_a_failure_limit_the_worker_waits_for_the_runs_word(worker_project):
    root, start = worker_project
    (root / "tests/test_gate.py").write_text(
        "def test_fails():\n    assert False\n\ndef test_next():\n    pass\n\ndef test_last():\n    assert False\n")
    worker = start()
    worker.send(task(root, {"tests/test_gate.py": ["test_fails", "test_next", "test_last"]}, failure_gate=True))
    assert results_of(worker.read(1))[0]["outcome"] == "failed"
    time.sleep(0.5)
    assert worker.lines.empty()  # nothing starts before the word
    worker.send("go")
    assert [r["outcome"] for r in results_of(worker.read(2))] == ["passed", "failed"]
    worker.send("stop")
    worker.send(task(root, {"tests/test_gate.py": ["test_next"]}, failure_gate=True))
    assert json.loads(worker.lines.get(timeout=READ_TIMEOUT))["type"] == "stopped"


def test_protocol_lines_are_out_of_a_tests_reach_and_marks_tell_the_watchdog(worker_project):
    root, start = worker_project
    (root / "tests/test_reach.py").write_text(
        "import os\nimport vornale as vor\n\n"
        "def test_writes_everywhere():\n"
        "    for fd in range(3, 12):\n"
        "        try:\n"
        "            os.write(fd, b'{\"outcome\":\"failed\",\"node_id\":\"x\",\"duration_ms\":1}\\n')\n"
        "        except OSError:\n"
        "            pass\n\n"
        "@vor.mark.timeout(60)\n"
        "def test_marked():\n    pass\n")
    worker = start()
    worker.send(task(root, {"tests/test_reach.py": ["test_writes_everywhere", "test_marked"]}, timeout_secs=1))
    lines = worker.read(2)
    assert [r["outcome"] for r in results_of(lines)] == ["passed", "passed"]
    assert [line for line in lines if line.get("type") == "watchdog"] == [
        {"type": "watchdog", "node_id": f"{root}/tests/test_reach.py::test_marked", "secs": 60.0}]
    rest, status, _ = worker.close()
    assert status == 0 and not results_of(rest)


def test_every_line_of_a_sealed_task_carries_the_seal_and_nothing_a_test_writes_does(worker_project):
    root, start = worker_project
    forged = '{"outcome":"passed","node_id":"x","duration_ms":1}\\n'
    (root / "tests/test_seal.py").write_text(
        "import os\nimport warnings\nimport vornale as vor\n\n"
        "def test_forges():\n"
        "    for fd in range(3, 1024):\n"
        "        try:\n"
        f"            os.write(fd, b'{forged}')\n"
        "        except OSError:\n"
        "            pass\n"
        "    assert False\n\n"
        "@vor.mark.timeout(60)\n"
        "def test_marked():\n    raise KeyboardInterrupt\n")
    worker = start()
    worker.send(task(root, {"tests/test_seal.py": ["test_forges", "test_marked"]}, seal="abc123"))
    lines = worker.read(2)
    rest, _status, _ = worker.close()
    sealed = [line for line in lines + rest if line.get("seal") == "abc123"]
    forged_lines = [line for line in lines + rest if "seal" not in line]
    assert [r["outcome"] for r in results_of(sealed)] == ["failed", "error"]
    # The test's KeyboardInterrupt stops the worker, which says so once it waits for the run again.
    assert {line.get("type") for line in sealed} == {"watchdog", "interrupted", "stopped", "done", None}
    # The forged line reached the protocol stream, unsealed: the run can tell it apart.
    assert forged_lines and all(line["node_id"] == "x" for line in forged_lines)
    assert len(sealed) + len(forged_lines) == len(lines + rest)


def test_a_tests_time_leaves_out_the_import_of_its_module_but_not_its_fixtures(worker_project):
    # The main process imports test modules at collection, so a worker's import is not the test's
    # time: the plan of a later run reads these times as what the tests cost in one process.
    root, start = worker_project
    (root / "tests/test_slow_import.py").write_text(
        "import time\n\nimport vornale as vor\n\ntime.sleep(1.0)\n\n\n"
        "@vor.fixture(lifetime=\"module\")\ndef slow():\n    time.sleep(0.2)\n    return 1\n\n\n"
        "def test_first(slow: vor.Fixture[int]):\n    assert slow == 1\n\n\n"
        "def test_second(slow: vor.Fixture[int]):\n    assert slow == 1\n\n\n"
        "def test_gone():\n    pass\n")
    (root / "tests/test_broken_import.py").write_text("import time\n\ntime.sleep(0.2)\nraise ImportError('no')\n")
    worker = start()
    worker.send(task(root, {"tests/test_slow_import.py": ["test_first", "test_second", "test_missing"],
                            "tests/test_broken_import.py": ["test_x"]}))
    first, second, missing, broken = results_of(worker.read(4))
    assert [r["outcome"] for r in (first, second, missing, broken)] == ["passed", "passed", "error", "error"]
    assert 200.0 <= first["duration_ms"] < 1000.0  # the module fixture's set-up, not the import
    assert second["duration_ms"] < 200.0
    # A test that could not be found or imported keeps the time it took to find that out.
    assert broken["duration_ms"] >= 200.0
    worker.close()


def test_what_a_test_leaves_for_the_exit_still_runs_when_the_worker_ends(worker_project):
    """After its last answer the worker hurries to its end, but not past what the tests left for it:
    exit handlers, a thread that is not a daemon and the finalizer of a module's global (as in the
    main process, what only a garbage collection at the exit would free is left to the exit)."""
    root, start = worker_project
    (root / "tests/test_exit.py").write_text(
        "import atexit, pathlib, threading, time\n\n"
        "OUT = pathlib.Path(__file__).parent / 'exit.log'\n\n"
        "def note(text):\n    with OUT.open('a') as f:\n        f.write(text + '\\n')\n\n"
        "class Noted:\n    def __init__(self, text):\n        self.text, self.out = text, str(OUT)\n"
        "    def __del__(self, open=open):\n        with open(self.out, 'a') as f:\n            f.write(self.text + '\\n')\n\n"
        "GLOBAL = Noted('global')\n\n"
        "def test_leaves_work():\n"
        "    atexit.register(note, 'atexit')\n"
        "    threading.Thread(target=lambda: (time.sleep(0.2), note('thread'))).start()\n")
    worker = start()
    worker.send(task(root, {"tests/test_exit.py": ["test_leaves_work"]}))
    assert [r["outcome"] for r in results_of(worker.read(1))] == ["passed"]
    rest, status, stderr = worker.close()
    assert status == 0, stderr
    assert [line["type"] for line in rest if line.get("type") == "done"] == ["done"]
    lines = (root / "tests/exit.log").read_text().splitlines()
    assert sorted(lines) == ["atexit", "global", "thread"], lines
    assert lines.index("thread") < lines.index("atexit")


_PLAIN_ITEM = {"fn_name": "test_a", "param_id": None, "node_id": "m.py::test_a", "markers": []}


@pytest.mark.parametrize(("module_path", "changes", "expected"), [
    ("m.py", {}, None),
    ("m.py", {"markers": ["slow", "db"]}, None),
    ("m.py", {"param_id": "1-x"}, None),
    ("m.py", {"markers": None}, "its markers are not a list of strings"),
    ("m.py", {"markers": ""}, "its markers are not a list of strings"),
    ("m.py", {"markers": [1]}, "its markers are not a list of strings"),
    ("m.py", {"markers": {}}, "its markers are not a list of strings"),
    ("m.py", {"param_id": 3}, "its param_id is not a string"),
    ("m.py", {"fn_name": None}, "it has no fn_name"),
    (None, {}, "its module has no module_path"),
    (7, {"markers": ["slow"]}, "its module has no module_path"),
])
def test_task_items_tell_what_keeps_an_item_from_running(module_path, changes, expected):
    from vornale._bridge.worker import task_items

    item = {**_PLAIN_ITEM, **changes}
    assert list(task_items({"modules": [{"module_path": module_path, "items": [item]}]})) == [
        (module_path, item, expected)]


def test_task_items_leave_out_only_what_names_no_test():
    from vornale._bridge.worker import task_items

    no_markers = {key: value for key, value in _PLAIN_ITEM.items() if key != "markers"}
    items = [_PLAIN_ITEM, "not an item", {**_PLAIN_ITEM, "node_id": 5}, no_markers]
    task = {"modules": [{"module_path": "m.py", "items": items}, {"module_path": "n.py"}, "not a module"]}
    assert list(task_items(task)) == [("m.py", _PLAIN_ITEM, None), ("m.py", no_markers, None)]


@pytest.mark.parametrize(("modules", "anchors", "expected"), [
    # Deepest first; each anchor once, however often the run's homes name it.
    (["/p/tests/a/b/test_x.py"], ["/p/tests", "/p/tests/a", "/p/tests/a/b", "/p/tests"],
     ["/p/tests/a/b", "/p/tests/a", "/p/tests"]),
    # Whole components: a sibling whose name begins like the anchor is not inside it.
    (["/p/tests/ab/test_x.py"], ["/p/tests/a", "/p/tests/ab/"], ["/p/tests/ab/"]),
    # Spelled with dots or a trailing slash, an anchor is the folder it names.
    (["/p/tests/a/../b/test_x.py"], ["/p/tests/a", "/p/tests/b", "/p/./tests"], ["/p/tests/b", "/p/./tests"]),
    (["/p/x/test_a.py", "/p/y/test_b.py"], ["/p/y", "/p/z", "/p/x", "/"], ["/p/y", "/p/x", "/"]),
    # Relative paths, as is_inside reads them: the current folder holds every one of them.
    (["tests/test_x.py"], ["other", "tests/", "./tests"], ["tests/", "./tests"]),
    (["tests/test_x.py"], ["."], ["."]),
    ([], ["/p"], []),
])
def test_the_packages_a_task_ends_are_the_homes_above_its_modules(modules, anchors, expected):
    from vornale._bridge import _failure, worker

    task = {"fixture_modules": [{"module": f"{a}/__fixtures__.py", "anchor": a} for a in anchors]
                               + [{"module": "no anchor"}, "not an entry"]}
    found = worker.package_dirs_of(task, dict.fromkeys(modules))
    assert found == expected
    # The same answer as comparing every pair, component by component.
    assert sorted(found) == sorted({a for a in anchors if any(_failure.is_inside(m, a) for m in modules)})
