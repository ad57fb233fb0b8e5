"""Worker interpreter: `python -m vornale._bridge.worker`.

Reads one task per line on standard input, runs each test through the executor, and answers with
one JSON line per test on the original standard output. Anything the tests print goes to standard
error instead, so that it can never be taken for a protocol line.

Besides results, diagnostics and traces the worker writes four kinds of lines: "watchdog" (a mark
gives the test about to run its own time-out, `secs`, so the run's watchdog waits that long),
"interrupted" (Ctrl-C or a test's KeyboardInterrupt ended the running test `node_id`, just before its
result: the run stops), "stopped" (the rest of the task will not run) and, once its input has ended
and every teardown is over, "done". STOP_SIGNAL asks the worker to start no further test; a worker
that a stop finds waiting for the run (for its next task, or for the run's word) answers at once with
"stopped" marked `idle`, which says how many test tasks it has read (`tasks`) and how many answers it
wrote to the last of them (`answers`). Under a failure limit (`failure_gate` in the task) the worker
reads "go" or "stop" from its input after each failing test. Every line carries the task's `seal`
(see LineWriter).

A "collect" task, given before any test task, names test files to import and collect: the worker
answers one "collected" line per file (its `index` in the task, and its `items` unless the run is to
collect that file itself), then "collect_done" (see _worker_collect).
"""

from __future__ import annotations

import fcntl
import gc
import os
import resource
import _signal as signal  # `signal` without its enum classes: cheaper at every worker start
import sys
import time

from . import executor
from ._failure import display_text
from ._protocol import LineWriter, ResultRing, diagnostic_line, diagnostic_line_from
from ._regular_file import read_regular
from ._results import PROTOCOL_VERSION, error_result
from ._runners import DebugContext
from ._wire_json import loads
from ._test_kind import from_wire
from ._test_meta import TestMeta
from . import _timeout
from ._timeout import stopped_seconds_if_loaded

DEFAULT_ASYNC_BACKEND = "asyncio"
_PLAIN_KIND = from_wire(None)
_NO_MARKERS: frozenset[str] = frozenset()


# The descriptor under which the run hands over the shared results area.
RESULTS_FD = 3

# Signal that asks a worker to start no further test; the one running finishes as usual.
STOP_SIGNAL = signal.SIGUSR2


def _high_duplicate(fd: int) -> int:
    """A close-on-exec duplicate of `fd` far above the descriptors a test opens or names by
    number (a test writing to descriptor 3 must not land in the protocol stream)."""
    try:
        soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (OSError, ValueError):
        soft = 1024
    if soft == resource.RLIM_INFINITY or soft < 0:
        soft = 1024
    floor = max(10, min(soft, 1024) - 32)
    try:
        return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, floor)
    except OSError:
        return os.dup(fd)


def protect_streams():
    """Moves the protocol pipes out of the tests' reach.

    The protocol output keeps a private, high-numbered duplicate of descriptor 1, and descriptor
    1 (with `sys.stdout`) then points at standard error; tasks are read from a private duplicate
    of descriptor 0, which itself then reads from the null device, so a test calling `input()`
    cannot swallow a task.
    """
    sys.stdout.flush()
    proto = os.fdopen(_high_duplicate(1), "w", encoding="utf-8", errors="replace", newline="\n")
    tasks = os.fdopen(_high_duplicate(0), "rb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    return proto, tasks


def async_backend_name(rootdir: str) -> str:
    """The `async_backend` of `[tool.vornale]` in the root directory's pyproject.toml; tasks do not
    carry it."""
    try:
        raw = read_regular(os.path.join(rootdir, "pyproject.toml"))
    except OSError:
        return DEFAULT_ASYNC_BACKEND
    # A key is spelt out in the file unless an escape in a quoted key spells it: without both, the
    # file cannot set it, and the TOML parser (with `re` and `datetime` behind it) is not needed.
    if b"async_backend" not in raw and b"\\" not in raw:
        return DEFAULT_ASYNC_BACKEND
    import tomllib

    try:
        tool = tomllib.loads(raw.decode()).get("tool")
    except ValueError:
        return DEFAULT_ASYNC_BACKEND
    # A `tool` key that is not a table says nothing about this runner: it must not fail the session.
    table = tool.get("vornale") if isinstance(tool, dict) else None
    name = table.get("async_backend") if isinstance(table, dict) else None
    return name if isinstance(name, str) and name else DEFAULT_ASYNC_BACKEND


class TaskError(ValueError):
    """A task line that cannot be read as a task."""


def read_task(text: str) -> dict:
    try:
        task = loads(text)
    except ValueError as exc:
        raise TaskError(f"task line is not JSON: {exc}") from None
    if not isinstance(task, dict):
        raise TaskError("task line is not a JSON object")
    if task.get("type") == "collect":
        if not isinstance(task.get("files"), list):
            raise TaskError("collect task has no list of files")
        return task
    if not isinstance(task.get("modules"), list):
        raise TaskError("task has no list of modules")
    return task


def task_items(task: dict):
    """(module path, item, problem) in task order; an item that cannot be run is yielded with the
    reason (`problem`, None for an item that can), as long as it names its test."""
    for module in task["modules"]:
        module_path = module.get("module_path") if isinstance(module, dict) else None
        items = module.get("items") if isinstance(module, dict) else None
        if not isinstance(items, list):
            continue
        path_ok = type(module_path) is str
        for item in items:
            # Most items: a plain test without parameters or markers, told apart at a glance.
            if (path_ok and type(item) is dict and type(item.get("node_id")) is str
                    and type(item.get("fn_name")) is str and item.get("param_id") is None
                    and item.get("markers") == []):
                yield module_path, item, None
                continue
            if not isinstance(item, dict) or not isinstance(item.get("node_id"), str):
                continue
            problem = None
            if not isinstance(module_path, str):
                problem = "its module has no module_path"
            elif not isinstance(item.get("fn_name"), str):
                problem = "it has no fn_name"
            elif item.get("param_id") is not None and not isinstance(item.get("param_id"), str):
                problem = "its param_id is not a string"
            elif not isinstance(item.get("markers", []), list) or not all(
                    isinstance(m, str) for m in item.get("markers", [])):
                problem = "its markers are not a list of strings"
            yield module_path, item, problem


def package_dirs_of(task: dict, module_paths: dict[str, None] | list[str]) -> list[str]:
    """The fixture-home anchors that hold a module of the task, whole components compared, deepest first.

    Every task carries every anchor of the run: each is looked up among the folders that hold the
    task's modules, not compared with each module path, which would cost a run of many homes the
    square of their number and a deep tree its depth again for each."""
    holding: set[str] = set()
    for path in module_paths:
        folder = os.path.normpath(path)
        while True:
            holding.add(folder)
            parent = os.path.dirname(folder) or os.curdir
            if parent == folder:
                break
            folder = parent
    anchors: dict[str, None] = {}
    for entry in task.get("fixture_modules") or []:
        anchor = entry.get("anchor") if isinstance(entry, dict) else None
        if isinstance(anchor, str) and anchor not in anchors and os.path.normpath(anchor) in holding:
            anchors[anchor] = None
    return sorted(anchors, key=lambda a: len(os.path.normpath(a).split(os.sep)), reverse=True)


def is_failure(line: dict) -> bool:
    """What counts toward the run's failure limit, read from the result line as sent."""
    outcome = line.get("outcome")
    return outcome in ("failed", "error", "timeout") or (outcome == "xpassed" and line.get("strict") is True)


def _interrupt_from_elsewhere() -> None:
    """Has SIGINT's handler called on the main thread, from another thread: asked for from the main
    thread, the call would come at once, right where it was asked for."""
    import _thread

    _thread.start_new_thread(_thread.interrupt_main, (signal.SIGINT,))


class _CollectStop:
    """A stop request as the collection of files on the run's behalf sees it: a stop signal
    interrupts an import under way as it would a test."""

    __slots__ = ("_worker",)

    def __init__(self, worker: Worker) -> None:
        self._worker = worker

    def requested(self) -> bool:
        return self._worker.stop_reason is not None

    def interruptible(self) -> _CollectStop:
        return self

    def __enter__(self) -> None:
        self._worker.in_test = True

    def __exit__(self, *_exc_info) -> bool:
        self._worker.in_test = False
        # A module's import may take the worker's signals as a test can.
        self._worker.keep_signals()
        return False


class Worker:
    def __init__(self, out: LineWriter, control=None) -> None:
        self.out = out
        # The task stream, read for the run's word after a failing test under a failure limit.
        self.control = control
        self.session = None
        self.setup_failure: str | None = None
        self.started = False
        # Set once the run asks this worker to stop ("stop") or Ctrl-C reached it ("interrupt");
        # from then on no test starts.
        self.stop_reason: str | None = None
        self.in_test = False
        # The node id of the test started last.
        self.running = ""
        self.interrupt_told = False
        # A KeyboardInterrupt of the handlers below that Python could not raise where it landed,
        # and whether it was to end the worker (a second Ctrl-C) rather than the running test.
        self.interrupt_lost = False
        self.lost_ends_worker = False
        self.ending = False
        self.in_unraisable_hook = False
        self.previous_unraisablehook = sys.unraisablehook
        # SIGINT's handler, one object: the extension's hook raises a lost interrupt again only
        # while it is still the handler.
        self.interrupt_handler = self.on_interrupt
        self.lost_hook = None
        # (signal, handler) of this worker's own handlers, as installed, and the signals they need
        # unblocked on this (the only) thread: both put back after each test.
        self.own_signals: list[tuple[int, object]] = []
        self.needed_signals: set[int] = set()
        # The run, whose end ends this worker (its parent-death signal, set again after each test).
        self.parent = os.getppid()
        self.keep_death_signal = None
        # Test tasks read so far, the answers written before the last of them began, and whether this
        # worker now waits for the run (its next task, or its word): a stop that comes then is
        # answered at once, once (`idle_told`).
        self.tasks = 0
        self.answers_before = 0
        self.waiting = False
        self.idle_told = False

    # -- stopping ------------------------------------------------------------------------------

    def on_stop_signal(self, _signum, _frame) -> None:
        if self.stop_reason is None:
            self.stop_reason = "stop"
        self.tell_idle()

    def on_interrupt(self, _signum, _frame) -> None:
        """The first Ctrl-C interrupts the running test (or, between tests, only stops the worker);
        another one outside a test ends the worker, teardowns and all."""
        if self.interrupt_lost:
            return self.interrupt_again()
        again = self.stop_reason == "interrupt"
        self.stop_reason = "interrupt"
        if not again:
            self.tell_idle()
        if self.in_test or again:
            self.ending = again and not self.in_test
            self.catch_lost_interrupts()
            raise KeyboardInterrupt

    def on_terminate(self, _signum, _frame) -> None:
        """SIGTERM or SIGHUP (the run relays the one it got, or the whole group got it): the running
        test is interrupted, once, and no further test starts. It never ends the worker itself:
        a run that gives up sooner ends, and its workers with it."""
        if self.stop_reason == "interrupt":
            return
        self.stop_reason = "interrupt"
        self.tell_idle()
        if self.in_test:
            self.ending = False
            self.catch_lost_interrupts()
            raise KeyboardInterrupt

    def catch_lost_interrupts(self) -> None:
        """Before the first KeyboardInterrupt of a stop is raised: the hook that raises it again when
        it lands in a finalizer is put in front of this worker's own. The run's extension asks for
        the raise where no Python code runs before the finalizer returns; asked for from Python, it
        would come at once, inside the finalizer again (a test collecting cyclic garbage whose
        `__del__` takes its time would run on to its end). Loaded only now: a worker that is never
        stopped does without it."""
        if self.lost_hook is not None or sys.unraisablehook != self.on_unraisable:
            return
        try:
            import _vornale

            self.lost_hook = _vornale.lost_signal_hook(self.on_unraisable, KeyboardInterrupt, signal.SIGINT,
                                                       self.interrupt_handler, self.take_lost)
        except Exception:
            return  # the hook below raises it again from another thread
        sys.unraisablehook = self.lost_hook

    def take_lost(self) -> bool:
        """The extension's hook asks whether a KeyboardInterrupt that could not be raised where it
        landed is one of this worker's stop, to be raised again by SIGINT's handler."""
        if self.stop_reason != "interrupt":
            return False
        self.lost_ends_worker = self.ending
        self.interrupt_lost = True
        return True

    def on_unraisable(self, unraisable) -> None:
        """A signal handler runs wherever the interpreter checks for signals, a weakref callback or
        a `__del__` among them (the import system has such callbacks): a KeyboardInterrupt raised
        there is only printed, as a traceback, and the test it was to interrupt runs on. Once
        stopping, such an interrupt is not shown but raised again, by SIGINT's handler, at the next
        point that can take it."""
        if self.stop_reason != "interrupt" or not isinstance(unraisable.exc_value, KeyboardInterrupt):
            self.previous_unraisablehook(unraisable)
            return
        self.in_unraisable_hook = True
        try:
            self.lost_ends_worker = self.ending
            self.interrupt_lost = True
            _interrupt_from_elsewhere()
        finally:
            self.in_unraisable_hook = False

    def interrupt_again(self) -> None:
        """Raises a lost KeyboardInterrupt again, unless what it was to end is over."""
        if self.in_unraisable_hook:
            # Raised here it would be lost once more: it is asked for again, to come after the hook.
            _interrupt_from_elsewhere()
            return
        self.interrupt_lost = False
        if self.in_test or self.lost_ends_worker:
            raise KeyboardInterrupt

    def install_signal_handlers(self) -> None:
        self.previous_unraisablehook = sys.unraisablehook
        sys.unraisablehook = self.on_unraisable
        self.own_signals = [(STOP_SIGNAL, self.on_stop_signal), (signal.SIGINT, self.interrupt_handler)]
        terminate = self.on_terminate
        for signum in (signal.SIGTERM, signal.SIGHUP):
            # A run started under `nohup` keeps its workers deaf to the hang-up too.
            if signal.getsignal(signum) != signal.SIG_IGN:
                self.own_signals.append((signum, terminate))
        for signum, handler in self.own_signals:
            signal.signal(signum, handler)
        # The stop request only has to be seen before the next test: the running test's system
        # calls are restarted, not failed with EINTR.
        signal.siginterrupt(STOP_SIGNAL, False)
        # The run starts workers with these signals blocked, so that one sent early waits here.
        self.needed_signals = {STOP_SIGNAL, signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        signal.pthread_sigmask(signal.SIG_UNBLOCK, self.needed_signals)

    def own_signal(self, signum: int, handler) -> None:
        """Counts a handler installed for the worker beside the stop handlers among those kept."""
        self.own_signals.append((signum, handler))
        self.needed_signals.add(signum)

    def keep_signals(self) -> None:
        """Puts this worker's handlers back, and unblocks their signals, where the test that just ran
        replaced, ignored or blocked them, as the run does in one process: the next Ctrl-C or SIGTERM
        still interrupts the test running then, and the watch on the run still hears it go.

        Code that calls sigaction itself changes an action behind Python's back; Python code does so
        through ctypes or cffi, and once either is loaded every handler is set again after each test,
        whatever Python names (a few microseconds that tests not loading them are spared). Set
        first, unblocked after: a signal that waited blocked meets this worker's handler, which,
        between tests, only asks that no further test start."""
        modules = sys.modules
        anew = "_ctypes" in modules or "_cffi_backend" in modules
        for signum, handler in self.own_signals:
            if anew or signal.getsignal(signum) is not handler:
                signal.signal(signum, handler)
                if signum == STOP_SIGNAL:
                    signal.siginterrupt(STOP_SIGNAL, False)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, self.needed_signals)
        self.keep_parent_death_signal()

    def keep_parent_death_signal(self) -> None:
        """Sets the parent-death signal the run started this worker with again. Code under test may
        have cleared it (prctl, as daemon helpers do, or any change of the process's user or group
        ids), and a later test that takes the watch's signal too would leave nothing to end this
        worker with the run. Set whatever the test did: asking first would cost the same call. A run
        that went while it was cleared sends nothing any more: the worker ends now, as the signal
        would have ended it."""
        keep = self.keep_death_signal
        if keep is None:
            try:
                import _vornale

                keep = self.keep_death_signal = _vornale.keep_parent_death_signal
            except Exception:
                # The watch on the run's pipes is left to end it.
                keep = self.keep_death_signal = lambda _parent: True
        if not keep(self.parent):
            os._exit(0)

    def tell_idle(self) -> None:
        """Answers a stop that finds this worker waiting for the run: the run, which may still wait
        for an answer that never reached it, learns at once that none is coming, and what the
        worker has written. Straight on the stream, not through the shared area: code under test
        may have put the area out of step, which is just when the run waits in vain. Nothing before
        the first test task: the run then has no task of this worker's to wait for."""
        if not self.waiting or self.idle_told or self.tasks == 0 or self.out.seal is None:
            return
        self.idle_told = True
        try:
            self.out.write_now({"type": "stopped", "reason": self.stop_reason or "stop", "idle": True,
                                "tasks": self.tasks, "answers": self.out.results - self.answers_before})
        except (OSError, ValueError):
            pass  # a run that is gone hears nothing; this worker ends with it

    def wait_for_run(self, read):
        """`read()`, the wait for the run's next line, during which a stop is answered at once. A
        stop that came before it, after the last test began, is told now: that test's answer may
        be lost, and no other line of this worker's would come."""
        self.waiting = True
        # The stop signal restarts a waiting read by itself (a test's system calls are left alone):
        # here it must interrupt it, or its handler would run only once the run writes again.
        signal.siginterrupt(STOP_SIGNAL, True)
        try:
            if self.stop_reason is not None:
                self.tell_idle()
            return read()
        finally:
            signal.siginterrupt(STOP_SIGNAL, False)
            self.waiting = False

    def report_stopped(self) -> None:
        """Tells the run that this task's remaining tests will not run."""
        self.out.write({"type": "stopped", "reason": self.stop_reason or "stop"})

    def tell_interrupt(self, node_id: str) -> None:
        """Tells the run, once, that Ctrl-C or a test's KeyboardInterrupt ended the running test
        and so stops the run (Ctrl-C between tests reaches the run itself)."""
        if not self.interrupt_told:
            self.interrupt_told = True
            self.out.write({"type": "interrupted", "node_id": node_id})

    # -- session -------------------------------------------------------------------------------

    def start_session(self, task: dict) -> None:
        """Builds the fixture session from the first task; every task carries the same payloads."""
        self.started = True
        try:
            self.session = self._build_session(task)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:
            self.setup_failure = f"worker session setup failed: {display_text(exc)}"
            self.out.trace("error", self.setup_failure)

    def _build_session(self, task: dict):
        from . import _async_backend, conftest_loader, importer

        rootdir = task["rootdir"]
        conftests = task.get("conftest_paths") or []
        session, _violations, _extra = conftest_loader.create_session(list(conftests), rootdir=rootdir)

        plugins = task.get("plugins") or {}
        modules = list(plugins.get("modules") or [])
        settings = dict(plugins.get("settings") or {})
        if modules:
            import json

            from . import plugin_loader

            registry = plugin_loader.load_plugins(modules, settings)
            registry = plugin_loader.activate_deferred_plugins(registry, json.dumps(settings), "{}")
            session._plugin_registry = registry
            for home in plugin_loader.plugin_fixture_homes(activated_modules=modules,
                                                           plugin_settings=settings):
                importer.register_plugin_source_fixtures_for_module(
                    registry=session.registry,
                    fixture_module_path=os.path.join(home.anchor_dir, "__fixtures__.py"),
                    plugin_module=home.plugin_module, namespace=home.namespace,
                    autouse_names=list(home.autouse))
                session.record_plugin_anchor(home.anchor_dir)

        for entry in task.get("fixture_modules") or []:
            try:
                importer.register_module_source_fixtures_for_module(
                    registry=session.registry, fixture_module_path=entry["module"],
                    anchor_package_path=entry["anchor"])
            except Exception as exc:
                # A package __init__.py that fails to register is only a warning in the main
                # process (which reported it); a __fixtures__.py failure never gets this far.
                if os.path.basename(entry["module"]) != "__init__.py":
                    raise
                self.out.trace("warn", f"fixture home {entry['module']} not registered: "
                                       f"{display_text(exc)}")

        session.async_backend = _async_backend.resolve_backend(
            async_backend_name(rootdir), session._plugin_registry)
        # What setting up found (conftest warnings and the like) the main process has reported
        # already from its own session; every worker repeating it would only multiply it.
        session.diagnostics.clear()
        return session

    def drain_diagnostics(self) -> None:
        diagnostics = getattr(self.session, "diagnostics", None)
        if not diagnostics:
            return
        entries = list(diagnostics)
        diagnostics.clear()
        for entry in entries:
            self.out.write(diagnostic_line_from(entry))

    def boundary(self, label: str, call, *args) -> None:
        """One teardown boundary; a failure becomes a warning diagnostic named after it."""
        diagnostics = getattr(self.session, "diagnostics", None)
        before = len(diagnostics) if isinstance(diagnostics, list) else 0
        try:
            call(*args)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:
            # The session describes each failed finalizer itself; say something only when it did not.
            if not isinstance(diagnostics, list) or len(diagnostics) <= before:
                self.out.write(diagnostic_line("warning", label, display_text(exc)))
        finally:
            # Teardowns run code under test as tests do, outside any test.
            self.keep_signals()
        self.drain_diagnostics()

    # -- tasks ---------------------------------------------------------------------------------

    def handle_line(self, text: str) -> None:
        if text in ("go", "stop"):
            # The run's word after a failing test, arriving when no test waits for it.
            if text == "stop" and self.stop_reason is None:
                self.stop_reason = "stop"
            return
        try:
            task = read_task(text)
        except TaskError as exc:
            self.out.trace("error", f"{exc}; the task is ignored")
            return
        seal = task.get("seal")
        if isinstance(seal, str):
            self.out.seal = seal
        if task.get("protocol_version") != PROTOCOL_VERSION:
            self.out.trace("warn", f"task protocol version {task.get('protocol_version')!r}, "
                                   f"this worker speaks {PROTOCOL_VERSION}")
        if task.get("type") == "collect":
            self.collect_task(task)
            return
        self.tasks += 1
        self.answers_before = self.out.results
        items = list(task_items(task))
        if not isinstance(task.get("rootdir"), str):
            # Without its payloads the task cannot be run; it must not spoil the session either.
            for _, item, _ in items:
                self.out.result(error_result(f"{item['node_id']} — malformed task: it has no rootdir"),
                                item["node_id"], 0.0)
            return
        if self.stop_reason is not None:
            self.report_stopped()
            return
        if not self.started:
            self.start_session(task)
        if self.setup_failure is not None:
            for _, item, _ in items:
                self.out.result(error_result(self.setup_failure), item["node_id"], 0.0)
            return
        self.run_task(task, items)

    def collect_task(self, task: dict) -> None:
        """Collects the task's files for the run before any test runs; the session it builds for
        them is the one the tests run in (every task carries the same payloads)."""
        from . import _worker_collect

        # The run reads these answers straight from the stream, before its reader of the shared
        # area starts.
        ring = self.out.unshared()
        try:
            if not self.started and isinstance(task.get("rootdir"), str):
                self.start_session(task)
            session = self.session if self.setup_failure is None else None
            _worker_collect.run_collect_task(self.out, session, task["files"], _CollectStop(self))
        finally:
            self.out.reshare(ring)

    def run_task(self, task: dict, items: list) -> None:
        timeout = task.get("timeout_secs")
        if not isinstance(timeout, int) or isinstance(timeout, bool):
            timeout = None
        keep_tmp = task.get("keep_tmp") if isinstance(task.get("keep_tmp"), str) else "cleanup"
        debug = DebugContext(show_locals=task.get("show_locals") is True,
                             show_internals=task.get("show_internals") is True)
        # In the order first met; a dictionary, so that a task of many modules costs no walk per test.
        module_paths: dict[str, None] = {}
        gated = task.get("failure_gate") is True
        for module_path, item, problem in items:
            if self.stop_reason is not None:
                self.report_stopped()
                break
            if isinstance(module_path, str):
                module_paths[module_path] = None
            line = self.run_item(module_path, item, problem, timeout, keep_tmp, debug)
            if line is None:  # interrupted before it started: neither it nor the rest will run
                self.report_stopped()
                break
            if gated and is_failure(line):
                self.await_word()
        for path in module_paths:
            self.boundary(f"end_module({path})", self.session.end_module, path)
        for directory in package_dirs_of(task, module_paths):
            self.boundary(f"end_package({directory})", self.session.end_package, directory)
        self.boundary("end_task", self.session.end_task)

    def run_item(self, module_path, item, problem, timeout, keep_tmp, debug) -> dict | None:
        node_id = item["node_id"]
        # The main process leaves the import of a test's module out of the test's time, whether it
        # imported it to collect it or as it found the module's first test. This worker's look-up
        # (importing the module again) is left out the same way: a later run's plan reads these
        # times as what the tests cost in one process.
        lookup: list[float] = []
        # A test with a time-out loads the extension anyway: it counts stops from before the clock
        # starts, so that one during the look-up is none of the test's time either.
        stopped_before = _timeout.stopped_seconds() if timeout is not None else stopped_seconds_if_loaded()
        start = time.perf_counter()
        if problem is not None:
            result = error_result(f"{node_id} — malformed task item: {problem}")
        else:
            try:
                param_id = item.get("param_id")
                markers = item.get("markers")
                # Most tests share the plain kind and the empty marker set (the executor changes
                # neither), as they do in the main process.
                meta = TestMeta(module_path, item["fn_name"], node_id,
                                _PLAIN_KIND if param_id is None else from_wire(param_id),
                                _NO_MARKERS if not markers else frozenset(markers))
                self.running = node_id
                self.in_test = True
                try:
                    result = executor.run_test(meta, self.session, timeout, keep_tmp, debug=debug,
                                               on_marked_timeout=self.watchdog_notice, lookup=lookup)
                finally:
                    self.in_test = False
                    self.keep_signals()
            except executor.InterruptedBeforeStart:
                # Ctrl-C while the test's module was imported or its fixtures were set up: its body
                # never started, so it did not run and is not reported; the run stops.
                self.stop_reason = "interrupt"
                self.tell_interrupt(node_id)
                self.drain_diagnostics()
                return None
            except KeyboardInterrupt:
                # Ctrl-C, or a test raising it: this test ends as interrupted and the run stops.
                self.stop_reason = "interrupt"
                result = error_result(f"{node_id} — interrupted (KeyboardInterrupt)")
                self.tell_interrupt(node_id)
            except BaseException as exc:
                result = error_result(f"{node_id} — {display_text(exc)}")
        # Time the worker spent stopped (Ctrl-Z, SIGSTOP) is no time of the test's.
        elapsed = max(0.0, (time.perf_counter() - start - (stopped_seconds_if_loaded() - stopped_before)) * 1000.0)
        line = self.out.result(result, node_id, max(0.0, elapsed - lookup[0]) if lookup else elapsed)
        self.drain_diagnostics()
        return line

    def await_word(self) -> None:
        """Waits for "go" or "stop" after a failing test; anything else, or the end of the
        input, stops."""
        self.out.wake()
        raw = self.wait_for_run(self.control.readline) if self.control is not None else b""
        if raw.strip() != b"go" and self.stop_reason is None:
            self.stop_reason = "stop"

    def watchdog_notice(self, seconds) -> None:
        """Tells the run's watchdog how long the running test, whose mark sets its time-out, may take."""
        self.out.write({"type": "watchdog", "node_id": self.running, "secs": seconds})

    def finish(self) -> None:
        if self.session is not None:
            self.boundary("end_process", self.session.end_process)


# The signal the task pipe raises when the run writes to it or goes away: one whose default is to
# be ignored, so that a test resetting the handlers cannot turn the next task into the worker's end.
_PIPE_SIGNAL = getattr(signal, "SIGURG", None)
_F_SETSIG = getattr(fcntl, "F_SETSIG", 10)


def watch_the_run(tasks, proto):
    """Ends this worker at once when the run that started it is gone (killed, or crashed), even
    in the middle of a test that never returns.

    The run keeps the write end of the task pipe and the read end of the protocol pipe until it
    ends; the kernel signals the task pipe's hang-up, and the handler (on the main thread, between
    bytecodes or in any sleep) tells a run that closed the task pipe to end the worker's work
    apart from one that is gone: the protocol pipe has no reader then, or this worker has another
    parent. No thread: code under test that forks must find a single-threaded process.

    Answers the handler, for the worker to keep after each test (None without a watch)."""
    if _PIPE_SIGNAL is None or not sys.platform.startswith("linux"):
        return None
    parent = os.getppid()
    task_fd, proto_fd = tasks.fileno(), proto.fileno()

    def gone() -> bool:
        import select

        poller = select.poll()
        poller.register(proto_fd, 0)  # no events asked: only a missing reader (POLLERR) shows
        return os.getppid() != parent or bool(poller.poll(0))

    def hung_up() -> bool:
        import select

        poller = select.poll()
        poller.register(task_fd, 0)
        return bool(poller.poll(0))

    def on_pipe(_signum, _frame) -> None:
        if not hung_up():
            return  # a task or the run's word arrived
        # The run closes the pipe itself when it has no more tasks; when it died, its descriptors
        # close one after the other, so the protocol pipe may lose its reader a moment later.
        for _ in range(2):
            if gone():
                os._exit(0)  # as when nobody reads the answers any more: quietly
            time.sleep(0.002)

    try:
        # Interrupting system calls (Python's default) is what lets the handler run in the middle
        # of a blocked read or wait; the tasks arrive between tests, so a test rarely sees it.
        signal.signal(_PIPE_SIGNAL, on_pipe)
        fcntl.fcntl(task_fd, fcntl.F_SETOWN, os.getpid())
        fcntl.fcntl(task_fd, _F_SETSIG, _PIPE_SIGNAL)
        fcntl.fcntl(task_fd, fcntl.F_SETFL, fcntl.fcntl(task_fd, fcntl.F_GETFL) | os.O_ASYNC)
    except (OSError, ValueError, AttributeError):
        return None
    if hung_up() and gone():  # the run was gone before the watch began
        os._exit(0)
    return on_pipe


def prewarm() -> None:
    """Imports what the first task needs while the worker still waits for it."""
    try:
        from . import _async_backend, conftest_loader, importer  # noqa: F401
    except Exception:
        pass  # the first task reports it as a session set-up failure


def main() -> int:
    # The run's results area, when it gave one; taken before any other descriptor is opened.
    ring = ResultRing.open(RESULTS_FD)
    proto, tasks = protect_streams()
    worker = Worker(LineWriter(proto, ring), tasks)
    worker.install_signal_handlers()
    # This process's main thread runs the tests and takes the signals: it counts SIGSTOP's stops too.
    _timeout.WATCH_CONTINUES = True
    on_pipe = watch_the_run(tasks, proto)
    if on_pipe is not None:
        worker.own_signal(_PIPE_SIGNAL, on_pipe)
    prewarm()
    try:
        worker.out.ready()
        while True:
            raw = worker.wait_for_run(tasks.readline)
            if not raw:
                break
            text = raw.decode("utf-8", errors="replace").strip()
            if text:
                worker.handle_line(text)
                # The task's answers are all written: the run reads them before it sends the next.
                worker.out.wake()
        worker.finish()
        # Every teardown is over: from here on (exit handlers, threads the tests left) the run
        # gives this process only a short grace before it ends it.
        worker.out.write({"type": "done"})
        worker.out.wake()
        proto.flush()
        # Everything the tests imported and built is about to go with the process, and the run waits
        # for it to end. Frozen, the exit's garbage collections skip it: tens of milliseconds on a
        # large suite. Exit handlers, thread joins and the teardown of modules still run as usual.
        gc.freeze()
    except KeyboardInterrupt:
        # Ctrl-C reaches every worker of the terminal's process group; the run reports it.
        return 130
    except BrokenPipeError:
        # Nobody reads the answers any more: the run has ended or given up on this worker.
        _silence(proto)
        return 0
    return 0


def _silence(stream) -> None:
    """Keeps interpreter shutdown from flushing into a pipe nobody reads."""
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
    except OSError:
        pass


if __name__ == "__main__":
    sys.exit(main())
