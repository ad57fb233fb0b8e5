"""A run ends promptly when asked, leaves no process behind and reports truthfully, whatever its tests
do to the run's own machinery: write into its pipes, take its workers' signals, scribble on a worker's
shared results area, or find the standard streams closed. The signals come from real terminals where a
user would type them. Time bounds are generous and only there to turn a hang into a failure."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import textwrap
import time
from pathlib import Path

import pytest
from processes import worker_processes_in

from test_stopping import (
    BLOCKERS,
    INTERRUPTED,
    REPORTS,
    TAKERS,
    VORNALE,
    Terminal,
    alive,
    check,
    check_stopped,
    events,
    finish,
    mode_args,
    read_outcome,
    start,
    started,
    vornale_env,
    wait_for,
    write_project,
)


def run_mode_args(mode: str) -> tuple[str, ...]:
    """`mode_args`, with the automatic plan (no option) as a third mode."""
    return () if mode == "auto" else mode_args(mode)


def check_stopped_reports(root: Path, outcome, interrupted: set[str]) -> None:
    """`check_stopped` for a run on a terminal, whose screen shows failures otherwise: status 2 and
    both reports hold the tests that started, the `interrupted` ones as interrupted."""
    assert outcome.status == 2, outcome.output
    expected = {name: "error" if name in interrupted else "passed" for name in started(root)}
    assert outcome.junit == expected, outcome.output
    assert outcome.json == {n: "passed" if kind == "passed" else "failed" for n, kind in expected.items()}
    for name in interrupted:
        assert outcome.messages[name].endswith(INTERRUPTED), outcome.messages[name]


# -- a test writing into the run's own pipes --------------------------------------------------------

# Every pipe and socket the test's process holds beyond the standard streams: in one process, those
# of the run itself.
SCRIBBLER = """
    import stat

    def test_scribbles():
        ran("test_scribbles")
        for fd in range(3, 1024):
            try:
                mode = os.fstat(fd).st_mode
                if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
                    os.write(fd, b"hello\\n")
            except OSError:
                pass
"""

# The hanging tests wait on an event rather than sleep: a sleep the pre-scan can read would make the
# automatic plan take workers.
AFTER_SCRIBBLING = {
    "goes-on": """
        def test_prints():
            ran("test_prints")
            print("printed after the scribbling")
    """,
    "times-out": """
        import threading

        def test_hangs():
            ran("test_hangs")
            threading.Event().wait(120)
    """,
    "stopped": """
        import threading

        def test_hangs():
            ran("test_hangs")
            note("hanging")
            threading.Event().wait(120)
    """,
}


@pytest.mark.parametrize("mode", ["serial", "auto", "workers"])
@pytest.mark.parametrize("then", ["goes-on", "times-out", "sigterm", "ctrl-c"])
def test_a_test_writing_into_the_runs_pipes_cannot_hang_it(tmp_path, mode, then):
    """The run goes on to its next test, its summary and its reports; a time-out still ends a test
    that hangs after it, and one SIGTERM or Ctrl-C still stops the run."""
    after = AFTER_SCRIBBLING["stopped" if then in ("sigterm", "ctrl-c") else then]
    root = write_project(tmp_path / "p", {"tests/test_pipes.py": textwrap.dedent(SCRIBBLER) + textwrap.dedent(after) + """
def test_last():
    ran("test_last")
"""})
    args = (*run_mode_args(mode), *(("--timeout", "2") if then == "times-out" else ()))
    began = time.monotonic()
    if then == "ctrl-c":
        terminal = Terminal(root, *args, "--color", "never")
        wait_for(lambda: (terminal.read(0.02), "hanging" in events(root))[1], "the hanging test's start")
        time.sleep(0.3)
        terminal.press_ctrl_c()
        outcome = terminal.finish(root, timeout=30)
    else:
        proc = start(root, *args)
        if then == "sigterm":
            wait_for(lambda: "hanging" in events(root), "the hanging test's start")
            time.sleep(0.3)
            os.kill(proc.pid, signal.SIGTERM)
        outcome = finish(root, proc, timeout=60)
    assert time.monotonic() - began < 40
    if then == "goes-on":
        assert outcome.status == 0, outcome.output
        check(outcome, {"test_scribbles": "passed", "test_prints": "passed", "test_last": "passed"})
        assert "printed after the scribbling" in outcome.output
        assert outcome.summary() == "3 passed", outcome.output
    elif then == "times-out":
        assert outcome.status == 1, outcome.output
        check(outcome, {"test_scribbles": "passed", "test_hangs": "error", "test_last": "passed"})
        assert outcome.messages["test_hangs"] == "Test exceeded 2s timeout"
    else:
        (check_stopped_reports if then == "ctrl-c" else check_stopped)(root, outcome, {"test_hangs"})
        assert started(root) == {"test_scribbles", "test_hangs"}


# -- Ctrl-C while the workers collect the files of a first run ---------------------------------------

# Files the workers collect for the run: plain enough for the pre-scan to read their tests, which the
# prelude of the other projects here is not.
SLOW_IMPORTS = {f"tests/test_slow{m}.py": f"""import os, time

open(os.path.join(os.path.dirname(__file__), "..", "events.txt"), "a").write(f"importing module {m} in {{os.getpid()}}\\n")
time.sleep(15)


def test_slow{m}():
    pass
""" for m in range(6)}


def write_plain_project(root: Path, files: dict[str, str]) -> Path:
    root.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


@pytest.mark.parametrize("workers", ["2", "3"])
@pytest.mark.parametrize("how", ["ctrl-c", "sigint-to-the-runner", "sigterm-to-the-runner"])
def test_a_stop_while_workers_collect_ends_the_run_at_once(tmp_path, workers, how):
    """No import is waited for: the run ends within moments of the signal, no test is reported, and
    no worker is left. Two files a worker: every file is handed out at once, and the run itself only
    waits for the answers."""
    files = dict(list(SLOW_IMPORTS.items())[:2 * int(workers)])
    root = write_plain_project(tmp_path / "p", files)
    args = ("-n", workers, "--color", "never")
    if how == "ctrl-c":
        terminal = Terminal(root, *args)
        runner, proc = terminal.proc.pid, terminal.proc
    else:
        proc = start(root, *args)
        runner = proc.pid

    def a_worker_imports() -> bool:
        if how == "ctrl-c":
            terminal.read(0.02)
        return any(line.startswith("importing") and not line.endswith(f" in {runner}") for line in events(root))

    wait_for(a_worker_imports, "a worker's import")
    time.sleep(0.3)
    pressed = time.monotonic()
    if how == "ctrl-c":
        terminal.press_ctrl_c()
        wait_for(lambda: (terminal.read(0.01), proc.poll() is not None)[1], "the run's end", seconds=30)
    else:
        os.kill(runner, signal.SIGTERM if how.startswith("sigterm") else signal.SIGINT)
        wait_for(lambda: proc.poll() is not None, "the run's end", seconds=30)
    took = time.monotonic() - pressed
    outcome = terminal.finish(root) if how == "ctrl-c" else finish(root, proc)
    # Each import sleeps for 15 s: waiting for any of them would take far longer.
    assert took < 5, (took, outcome.output)
    assert outcome.status == 2, outcome.output
    assert outcome.json == {} and outcome.junit == {}
    for text in ("collection error", "Traceback", "Worker subprocess exited unexpectedly"):
        assert text not in outcome.output, outcome.output
    wait_for(lambda: worker_processes_in(root, living=True) == [], "the workers' end", seconds=10)


# -- Ctrl-C that lands in a finalizer on a worker ----------------------------------------------------

CYCLIC_GARBAGE = {"tests/test_garbage.py": """
    import gc

    class Cyclic:
        def __init__(self):
            self.me = self

        def __del__(self):
            time.sleep(0.01)

    def test_collects():
        ran("test_collects")
        note("collecting")
        end = time.monotonic() + 40
        while time.monotonic() < end:
            for _ in range(50):
                Cyclic()
            gc.collect()
        note("ran to the end")

    def test_after():
        ran("test_after")
"""}


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm-to-the-runner"])
def test_a_stop_that_lands_in_a_finalizer_on_a_worker_interrupts_the_test(tmp_path, how):
    """The interrupt lands in `__del__`, where Python cannot raise it: it is raised again once the
    finalizer returns, as in one process, instead of the test running to its end and passing."""
    root = write_project(tmp_path / "p", CYCLIC_GARBAGE)
    if how == "ctrl-c":
        terminal = Terminal(root, "-n", "2", "--color", "never")
        wait_for(lambda: (terminal.read(0.02), "collecting" in events(root))[1], "the collecting test's start")
        time.sleep(0.5)
        pressed = time.monotonic()
        terminal.press_ctrl_c()
        outcome = terminal.finish(root, timeout=60)
    else:
        proc = start(root, "-n", "2")
        wait_for(lambda: "collecting" in events(root), "the collecting test's start")
        time.sleep(0.5)
        pressed = time.monotonic()
        os.kill(proc.pid, signal.SIGTERM)
        outcome = finish(root, proc)
    assert time.monotonic() - pressed < 20, outcome.output
    assert "ran to the end" not in events(root)
    (check_stopped_reports if how == "ctrl-c" else check_stopped)(root, outcome, {"test_collects"})
    assert "Exception ignored" not in outcome.output, outcome.output


# -- workers never outlive a killed run --------------------------------------------------------------

def urg(taker: str) -> str:
    return TAKERS[taker].replace("SIGNUM", "signal.SIGURG")


SIGNAL_TAKERS = {
    "urg-defaulted": "signal.signal(signal.SIGURG, signal.SIG_DFL)",
    **{f"urg-{taker}": urg(taker) for taker in ("ignored", "ignored-below-python", *BLOCKERS)},
    "everything-taken": """
        for signum in signal.valid_signals():
            try:
                signal.signal(signum, signal.SIG_IGN)
            except (OSError, ValueError, RuntimeError):
                pass
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())""",
}

# The worker's parent-death signal cleared as well: only its watch on the run's pipes is left to end
# it, which must have its signal back, handled and unblocked, by the time the next test hangs. (A
# test that clears it and takes the watch's signal, then hangs, is beyond both.)
CLEAR_DEATH_SIGNAL = "import ctypes; ctypes.CDLL(None).prctl(1, 0, 0, 0, 0)  # PR_SET_PDEATHSIG: none"
WATCH_ALONE = {f"death-signal-cleared-{name}": CLEAR_DEATH_SIGNAL + "\n" + SIGNAL_TAKERS[name]
               for name in ("urg-defaulted", "urg-ignored-below-python", "urg-blocked", "urg-blocked-below-python")}


@pytest.mark.parametrize("taker, when", [
    *((taker, when) for taker in sorted(SIGNAL_TAKERS) for when in ("then-hangs", "before-a-hanging-test")),
    *((taker, "before-a-hanging-test") for taker in sorted(WATCH_ALONE)),
])
def test_the_workers_of_a_killed_run_end_whatever_a_test_did_to_signals(tmp_path, taker, when):
    take = textwrap.indent(textwrap.dedent({**SIGNAL_TAKERS, **WATCH_ALONE}[taker]).strip(), " " * 12)
    hang = "            time.sleep(600)\n"
    body = f"""
        def test_takes():
            ran("test_takes")
{take}
{hang if when == "then-hangs" else ""}
        def test_hangs():
            ran("test_hangs")
            time.sleep(600)
    """
    root = write_project(tmp_path / "p", {"tests/test_take.py": body, "tests/test_other.py": """
        def test_other():
            ran("test_other")
            time.sleep(600)
    """})
    proc = start(root, "-n", "2")
    last = "test_takes" if when == "then-hangs" else "test_hangs"
    wait_for(lambda: {last, "test_other"} <= started(root), "the hanging tests' start")
    time.sleep(0.3)
    workers = {int((root / "ran" / name).read_text()) for name in started(root)}
    assert proc.pid not in workers and len(workers) == 2
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    wait_for(lambda: not any(alive(pid) for pid in workers), "the workers' end", seconds=15)


# What clears a worker's parent-death signal: prctl itself, or a change of the process's user id (any
# change of its credentials), which a test running as root may make and undo.
DEATH_SIGNAL_CLEARERS = {
    "prctl": CLEAR_DEATH_SIGNAL,
    "user-id-changed": "os.seteuid(65534); os.seteuid(0)",
}


# Where the clearing code runs, and the later test that takes the watch's signal and hangs. In a test:
# the module's last test hangs. In a module fixture's teardown, which a worker runs once the module's
# task is over, outside any test: every file clears so, and the first test of a worker that cleared
# before hangs.
CLEARING_PLACES = {
    "test": {"tests/test_take.py": """
        def test_clears():
CLEAR
            note(f"cleared {os.getpid()}")

        def test_between():
            pass

        def test_hangs():
            ran("test_hangs")
TAKE
            time.sleep(600)
    """},
    "module-teardown": {f"tests/test_{i}.py": """
        import vornale as vor

        @vor.fixture(lifetime="module")
        def clearing() -> int:
            yield 1
CLEAR
            note(f"cleared {os.getpid()}")

        def test_NAME(clearing: vor.Fixture[int]):
            if f"cleared {os.getpid()}" in (ROOT / "events.txt").read_text().splitlines():
                ran("test_hangs")
TAKE
                time.sleep(600)
    """.replace("NAME", str(i)) for i in range(4)},
}


@pytest.mark.parametrize("taker", ["urg-ignored", "urg-blocked", "urg-ignored-below-python"])
@pytest.mark.parametrize("clearer, place", [("prctl", "test"), ("user-id-changed", "test"),
                                            ("prctl", "module-teardown")])
def test_a_worker_whose_death_signal_code_under_test_cleared_still_dies_with_its_run(tmp_path, clearer, place,
                                                                                     taker):
    """Code under test clears the worker's parent-death signal and returns; a later test takes the
    signal of the worker's watch on the run and hangs. The worker has its death signal back after each
    test and each teardown, and dies with the run."""
    if clearer == "user-id-changed" and os.geteuid() != 0:
        pytest.skip("changing the user id back and forth needs root")
    clear = textwrap.indent(DEATH_SIGNAL_CLEARERS[clearer], " " * 12)
    files = {name: text.replace("CLEAR", clear).replace("TAKE", textwrap.indent(
        textwrap.dedent(SIGNAL_TAKERS[taker]).strip(), " " * (16 if place == "module-teardown" else 12)))
        for name, text in CLEARING_PLACES[place].items()}
    root = write_project(tmp_path / "p", files)
    (root / "events.txt").touch()
    proc = start(root, "-n", "2")
    wait_for(lambda: "test_hangs" in started(root), "the hanging test's start")
    time.sleep(0.3)
    worker = int((root / "ran" / "test_hangs").read_text())
    assert worker != proc.pid and f"cleared {worker}" in events(root)
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    wait_for(lambda: not alive(worker), "the worker's end", seconds=15)


# -- a test scribbling on its worker's shared results area -------------------------------------------

SCRIBBLES = {
    "skips-ahead": "area._pos += 64",
    "goes-back": "area._pos -= 2048",
    "far-ahead": "area._pos += 1 << 40",
}


BEFORE = [f"test_before_{i}" for i in range(20)]
OTHERS = [f"test_other_{i}" for i in range(10)]
AREA = 'area = next(o for o in gc.get_objects() if type(o).__name__ == "ResultRing")'


def run_with_the_area_touched(tmp_path: Path, test: str, body: str, word: str, then: str, settle: float,
                              *options: str):
    """Runs on two workers a module of `BEFORE`'s tests, then `test` doing `body` (which finds the
    worker's results area as `area` and notes `word` once done), then `test_next`, beside a module of
    `OTHERS`. Unless `then` is "goes-on", `test` hangs afterwards, and once the note is there and every
    other test has started, a SIGTERM (or Ctrl-C on a terminal, for "hangs-until-ctrl-c") comes
    `settle` seconds later. Returns the outcome and when that stop came (or the run began)."""
    hangs = then != "goes-on"
    last = "time.sleep(600)" if hangs else "pass"
    lines = textwrap.indent(f"import gc\nran({test!r})\n{body}\n{last}", " " * 4)
    module = "".join(f"\ndef {name}():\n    ran('{name}')\n" for name in BEFORE) + (
        f"\n\ndef {test}():\n{lines}\n\ndef test_next():\n    ran(\"test_next\")\n")
    root = write_project(tmp_path / "p", {
        f"tests/{test}.py": module,
        "tests/test_other.py": "".join(f"\ndef {name}():\n    ran('{name}')\n" for name in OTHERS),
    })

    def done() -> bool:
        return word in events(root) and set(OTHERS) <= started(root)

    began = time.monotonic()
    if then == "hangs-until-ctrl-c":
        terminal = Terminal(root, "-n", "2", "--color", "never", *options)
        wait_for(lambda: (terminal.read(0.02), done())[1], f"the note {word!r}")
        time.sleep(settle)
        began = time.monotonic()
        terminal.press_ctrl_c()
        return terminal.finish(root, timeout=60), began
    proc = start(root, "-n", "2", *options)
    if hangs:
        wait_for(done, f"the note {word!r}")
        time.sleep(settle)
        began = time.monotonic()
        os.kill(proc.pid, signal.SIGTERM)
    return finish(root, proc, timeout=60), began


@pytest.mark.parametrize("then", ["goes-on", "hangs-until-sigterm", "hangs-until-ctrl-c"])
@pytest.mark.parametrize("scribble", sorted(SCRIBBLES))
def test_a_test_that_desynchronises_the_results_area_ends_its_worker(tmp_path, scribble, then):
    """The damage ends that worker with a clear error for the tests it had not answered, as soon as it
    writes its next answer; every answer given before it and every other worker's answers are kept.
    A test that hangs after the damage (so that nothing shows it yet) is still stopped by one signal."""
    hangs = then != "goes-on"
    body = "\n".join(["time.sleep(0.2)  # the run has taken every line before this one", AREA,
                      SCRIBBLES[scribble], 'note("spoiled")'])
    outcome, began = run_with_the_area_touched(tmp_path, "test_spoil", body, "spoiled", then, 0.5, "--warnings")
    assert time.monotonic() - began < 20, outcome.output
    damaged = {"test_spoil"} if hangs else {"test_spoil", "test_next"}
    assert outcome.junit == {**dict.fromkeys(BEFORE + OTHERS, "passed"), **dict.fromkeys(damaged, "error")}, \
        outcome.output
    for name in damaged:
        assert outcome.messages[name].startswith("Worker results damaged:"), outcome.messages[name]
    assert "wrote damaged results" in outcome.output
    assert outcome.status == (2 if hangs else 1), outcome.output
    assert worker_processes_in(tmp_path / "p", living=True) == []


# Marks written where the worker is still to write: a wrap mark at its place, or empty parts from there
# on. Neither is the worker's: it writes its next records over them.
MARKS_AHEAD = {
    "wrap-mark-at-its-place": "data[area._pos % area._size] = 2",
    "empty-parts-ahead": """
            for at in range(area._pos, area._pos + 4096, 8):
                data[at % area._size:at % area._size + 8] = bytes([3]) + bytes(7)""",
}


@pytest.mark.parametrize("then", ["goes-on", "hangs-until-sigterm", "hangs-until-ctrl-c"])
@pytest.mark.parametrize("marks", sorted(MARKS_AHEAD))
def test_marks_ahead_of_the_worker_in_its_results_area_change_nothing(tmp_path, marks, then):
    """The run reads the area only up to where its worker has written: every answer, the marking
    test's own among them, comes as it would have, and one signal still ends a run whose test hangs
    after writing them, at once."""
    hangs = then != "goes-on"
    body = "\n".join([AREA, "data = area._data", textwrap.dedent(MARKS_AHEAD[marks]).strip(), 'note("marked")',
                      "time.sleep(0.5)  # the run looks at the area meanwhile"])
    outcome, began = run_with_the_area_touched(tmp_path, "test_marks", body, "marked", then, 1)
    assert time.monotonic() - began < 10, outcome.output
    names = BEFORE + OTHERS + ["test_marks"] + ([] if hangs else ["test_next"])
    assert outcome.junit == {**dict.fromkeys(names, "passed"), **({"test_marks": "error"} if hangs else {})}, \
        outcome.output
    if hangs:
        assert outcome.messages["test_marks"].endswith(INTERRUPTED), outcome.messages["test_marks"]
    assert "damaged" not in outcome.output, outcome.output
    assert outcome.status == (2 if hangs else 0), outcome.output
    assert worker_processes_in(tmp_path / "p", living=True) == []


# -- closed standard streams -------------------------------------------------------------------------

STREAM_USERS = {"tests/test_streams.py": """
    import sys

    def test_prints():
        print("to standard output")
        print("to standard error", file=sys.stderr)
        sys.stdout.write("written\\n")
        sys.stderr.write("written\\n")
        sys.stdout.flush()
        sys.stderr.flush()

    def test_reads_input():
        assert sys.stdin is not None
        sys.stdin.read(0)

    def test_writes_descriptors():
        os.write(1, b"one\\n")
        os.write(2, b"two\\n")

    def test_fails():
        assert 1 == 2

    def test_passes():
        pass
"""}

STREAMS_EXPECTED = {"test_prints": "passed", "test_reads_input": "passed", "test_writes_descriptors": "passed",
                    "test_fails": "failure", "test_passes": "passed"}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("closed", ["0", "1", "2", "0 1 2"])
def test_closed_standard_streams_change_no_outcome(tmp_path, mode, closed):
    root = write_project(tmp_path / "p", STREAM_USERS)
    redirections = " ".join(f"{fd}>&-" if fd != "0" else "0<&-" for fd in closed.split())
    command = " ".join([str(VORNALE), "run", *mode_args(mode), *REPORTS, redirections])
    result = subprocess.run(["sh", "-c", command], cwd=root, env=vornale_env(), capture_output=True, text=True,
                            timeout=120)
    outcome = read_outcome(root, result.returncode, result.stdout + result.stderr)
    assert outcome.status == 1, outcome.output
    assert outcome.junit == STREAMS_EXPECTED, (outcome.junit, outcome.messages, outcome.output)
    assert json.loads((root / "report.json").read_text())["results"]["summary"]["passed"] == 4


# -- a test that takes a worker's stop signals -------------------------------------------------------

WORKER_SIGNAL_TAKERS = {
    **TAKERS,
    "defaulted": "signal.signal(SIGNUM, signal.SIG_DFL)",
}


# SIGTERM at its default ends the worker, which the run reports as the running test interrupted.
@pytest.mark.parametrize("taker, how", [(taker, how) for taker in sorted(WORKER_SIGNAL_TAKERS)
                                        for how in ("ctrl-c", "sigterm-to-the-runner")
                                        if (taker, how) != ("defaulted", "sigterm-to-the-runner")])
def test_a_test_that_takes_a_workers_stop_signal_leaves_it_to_the_worker(tmp_path, taker, how):
    """A worker puts its own handlers back after each test, and unblocks their signals, as the run
    does in one process: the next stop still interrupts the test running then, and nothing after it
    starts."""
    signum = "SIGINT" if how == "ctrl-c" else "SIGTERM"
    take = WORKER_SIGNAL_TAKERS[taker].replace("SIGNUM", f"signal.{signum}")
    root = write_project(tmp_path / "p", {"tests/test_take.py": f"""
        def test_takes_it():
            ran("test_takes_it")
            {take}

        def test_running():
            ran("test_running")
            note("test_running started")
            time.sleep(120)

        def test_after():
            ran("test_after")
    """})
    if how == "ctrl-c":
        terminal = Terminal(root, "-n", "2", "--color", "never")
        wait_for(lambda: (terminal.read(0.02), "test_running started" in events(root))[1], "the second test's start")
        time.sleep(0.3)
        pressed = time.monotonic()
        terminal.press_ctrl_c()
        outcome = terminal.finish(root, timeout=60)
    else:
        proc = start(root, "-n", "2")
        wait_for(lambda: "test_running started" in events(root), "the second test's start")
        time.sleep(0.3)
        pressed = time.monotonic()
        os.kill(proc.pid, getattr(signal, signum))
        outcome = finish(root, proc)
    assert time.monotonic() - pressed < 20, outcome.output
    check_stopped_reports(root, outcome, {"test_running"})
    assert started(root) == {"test_takes_it", "test_running"}
    assert "swallowed" not in events(root)


# -- a test that forges its worker's place in the results area -----------------------------------

@pytest.mark.parametrize(("how", "waits", "own_group"), [
    ("sigterm", "for-its-next-task", False),
    ("sigterm", "for-the-runs-word", False),
    ("ctrl-c", "for-its-next-task", False),
    ("ctrl-c", "for-the-runs-word", False),
    # The test also makes its worker lead a process group of its own and starts a child there.
    ("sigterm", "for-its-next-task", True),
])
def test_a_worker_whose_answers_a_forged_place_hides_still_ends_on_one_stop(tmp_path, how, waits, own_group):
    """A test pins the place its worker publishes in the area's header, so that its answer, and every
    later one, is written where the run never reads: the worker then waits for the run (for its next
    task, or under a failure limit for the word after a failure) while the run waits for the answer.
    One stop ends the run at once, with that test reported as damaged and every earlier answer kept;
    the worker is ended, and with it the process group it leads."""
    gated = waits == "for-the-runs-word"
    group = textwrap.indent(textwrap.dedent("""
        import subprocess
        os.setpgid(0, 0)
        child = subprocess.Popen(["sleep", "600"])
        note(f"child {child.pid}")
        """), " " * 12) if own_group else ""
    before = [f"test_before_{i}" for i in range(20)]
    forger = "".join(f"\ndef {name}():\n    ran('{name}')\n" for name in before) + textwrap.dedent(f"""

        def test_forge():
            import gc
            ran("test_forge")
{group}
            time.sleep(0.2)  # the run has taken every line before this one
            area = next(o for o in gc.get_objects() if type(o).__name__ == "ResultRing")
            pinned = area._pos.to_bytes(8, "little")

            def forged():
                area._area[24:32] = pinned

            area._publish = forged
            note("forged")
            {"assert False" if gated else "pass"}

        def test_next():
            ran("test_next")
        """)
    others = [f"test_other_{i}" for i in range(10)]
    root = write_project(tmp_path / "p", {
        "tests/test_forge.py": forger,
        "tests/test_other.py": "".join(f"\ndef {name}():\n    ran('{name}')\n" for name in others),
    })
    args = ("-n", "2", "--color", "never", "--warnings", *(("--maxfail", "5") if gated else ()))

    def forged() -> bool:
        return "forged" in events(root) and set(others) <= started(root)

    if how == "ctrl-c":
        terminal = Terminal(root, *args)
        wait_for(lambda: (terminal.read(0.02), forged())[1], "the forged place")
        time.sleep(1)
        began = time.monotonic()
        terminal.press_ctrl_c()
        outcome = terminal.finish(root, timeout=60)
    else:
        proc = start(root, *args)
        wait_for(forged, "the forged place")
        time.sleep(1)
        began = time.monotonic()
        os.kill(proc.pid, signal.SIGTERM)
        outcome = finish(root, proc, timeout=60)
    assert time.monotonic() - began < 10, outcome.output
    # test_next ran or not, as the run's word came; either way its answer was never seen.
    assert outcome.junit == {**dict.fromkeys(before + others, "passed"), "test_forge": "error"}, outcome.output
    assert outcome.messages["test_forge"].startswith("Worker results damaged:"), outcome.messages["test_forge"]
    assert "wrote damaged results" in outcome.output
    assert outcome.status == 2, outcome.output
    assert worker_processes_in(root, living=True) == []
    for line in events(root):
        if line.startswith("child "):
            wait_for(lambda: not alive(int(line.split()[1])), "the end of the child in the worker's group", seconds=5)
