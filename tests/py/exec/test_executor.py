"""`executor.run_test` driven directly, one result object per outcome, with the exact attribute
types the core insists on."""

from __future__ import annotations

import time
from pathlib import Path

import pytest

from vornale._bridge import _timeout, conftest_loader, executor, importer
from vornale._bridge._runners import DebugContext
from vornale._bridge._test_kind import from_wire
from vornale._bridge._test_meta import TestMeta

# Attributes the core reads per status, with their exact types.
TEXT = {"message": str, "file": str, "source_line": str, "left": str, "right": str, "op": str}
SHAPES = {
    "passed": ["no_message_lines"],
    "warned": ["message", "no_message_lines"],
    "failed": ["message", "file", "lineno", "source_line", "left", "right", "op", "frames", "field_diffs"],
    "error": ["message", "file", "lineno", "source_line", "frames"],
    "skipped": ["message"],
    "xfailed": ["message"],
    "timeout": ["message"],
    "xpassed": ["strict"],
}


def check_shape(result):
    """Every attribute the core reads for the status exists and has its exact type."""
    status = result.status
    assert type(status) is str and status in SHAPES
    for name in SHAPES[status]:
        value = getattr(result, name)
        if name in TEXT:
            assert type(value) is str, name
        elif name == "lineno":
            assert type(value) is int and value >= 0
        elif name == "no_message_lines":
            assert type(value) is list and all(type(n) is int and n > 0 for n in value)
        elif name == "strict":
            assert type(value) is bool
        elif name == "field_diffs":
            assert type(value) is list
            assert all(type(d) is tuple and len(d) == 3 and all(type(t) is str for t in d) for d in value)
        elif name == "frames":
            assert type(value) is list
            for frame in value:
                assert type(frame.file) is str and type(frame.name) is str and type(frame.line) is str
                assert type(frame.lineno) is int and frame.lineno >= 0
                assert type(frame.locals) is list
                assert all(type(p) is tuple and len(p) == 2 and all(type(t) is str for t in p)
                           for p in frame.locals)
    return result


class Suite:
    def __init__(self, root: Path, module: str) -> None:
        self.root = root
        conftests = sorted(str(p) for p in root.rglob("conftest.py"))
        self.session, _, _ = conftest_loader.create_session(conftests, rootdir=str(root))
        self.module_path = str((root / module).resolve())
        items, _ = importer.collect_module(self.module_path, self.session, collect_violations=False)
        self.items = {(i.fn_name, i.param_id): i for i in items}

    def run(self, fn_name, param_id=None, *, timeout=None, keep_tmp="cleanup", **debug):
        item = self.items[(fn_name, param_id)]
        node_id = f"{self.module_path}::{fn_name}" + (f"[{param_id}]" if param_id else "")
        meta = TestMeta(self.module_path, fn_name, node_id, from_wire(param_id), frozenset(item.markers))
        debug.setdefault("show_locals", False)
        debug.setdefault("show_internals", False)
        return check_shape(executor.run_test(meta, self.session, timeout, keep_tmp,
                                             debug=DebugContext(**debug)))

    def line_of(self, text: str, nth: int = 0) -> int:
        """The line whose stripped text is exactly `text` (the nth such line)."""
        lines = Path(self.module_path).read_text().splitlines()
        return [i for i, line in enumerate(lines, 1) if line.strip() == text][nth]


@pytest.fixture
def outcomes(project):
    return Suite(project("pyexec_outcomes"), "tests/test_outcomes.py")


def test_passed_reports_its_asserts_without_message(outcomes):
    result = outcomes.run("test_pass")
    assert result.status == "passed"
    assert result.no_message_lines == [outcomes.line_of("assert total"), outcomes.line_of("assert numbers")]


def test_same_named_methods_do_not_share_their_assert_lines(outcomes):
    result = outcomes.run("TestOther::test_method")
    assert result.status == "passed"
    assert result.no_message_lines == [outcomes.line_of("assert self"), outcomes.line_of("assert True", 1)]


@pytest.mark.parametrize(("fn_name", "message", "left", "right", "op", "source"), [
    ("test_fail_compare", "assert 1 == 2", "1", "2", "==", "assert x == 2"),
    ("test_fail_value", "assert []", "[]", "", "", "assert empty"),
    ("test_fail_message", "custom text", "1", "2", "==", 'assert 1 == 2, "custom text"'),
    ("test_raises_other", "KeyError: 'missing'", "", "", "", '{}["missing"]'),
    ("test_fail_call", "explicit failure", "", "", "", 'vor.fail("explicit failure")'),
    ("TestGroup::test_method", "assert 4 == 3", "4", "3", "==", "assert self.value() == 3"),
    ("test_exit", "SystemExit: 3", "", "", "", "raise SystemExit(3)"),
])
def test_failed_outcomes(outcomes, fn_name, message, left, right, op, source):
    result = outcomes.run(fn_name)
    assert result.status == "failed"
    assert (result.message, result.left, result.right, result.op) == (message, left, right, op)
    assert result.file == outcomes.module_path
    assert result.lineno == outcomes.line_of(source)
    assert result.source_line == source
    assert result.field_diffs == []
    assert result.frames[0].name == fn_name.split("::")[-1]
    assert result.frames[-1].lineno == result.lineno


def test_failed_dataclass_comparison_lists_differing_fields(outcomes):
    result = outcomes.run("test_fail_dataclass")
    assert (result.left, result.right, result.op) == ("Point(x=1, y=2)", "Point(x=1, y=3)", "==")
    assert result.field_diffs == [("y", "2", "3")]


def test_locals_only_on_request_and_without_rewriter_names(outcomes):
    plain = outcomes.run("test_fail_compare")
    assert all(frame.locals == [] for frame in plain.frames)
    shown = outcomes.run("test_fail_compare", show_locals=True)
    assert shown.frames[0].locals == [("x", "1")]


def test_parametrised_case_runs_with_its_own_values(outcomes):
    assert outcomes.run("test_param", "1").status == "passed"
    second = outcomes.run("test_param", "2")
    assert (second.status, second.left, second.right) == ("failed", "2", "1")


def test_a_case_that_no_longer_exists_is_an_error_not_another_case(outcomes):
    item = outcomes.items[("test_param", "1")]
    meta = TestMeta(outcomes.module_path, "test_param", outcomes.module_path + "::test_param[7]",
                    from_wire("7"), frozenset(item.markers))
    result = check_shape(executor.run_test(meta, outcomes.session, None, "cleanup",
                                           debug=DebugContext(show_locals=False, show_internals=False)))
    assert result.status == "error"
    assert result.message == (f"parameter case '[7]' of {outcomes.module_path}::test_param[7] "
                              f"no longer exists; re-run to re-collect")
    assert (result.file, result.lineno, result.frames) == ("", 0, [])


@pytest.mark.parametrize(("fn_name", "status", "message"), [
    ("test_skip_mark", "skipped", "not today"),
    ("test_skip_call", "skipped", "dynamic reason"),
    ("test_xfail", "xfailed", "known bug"),
    ("test_warned", "warned", "DeprecationWarning: old api\nUserWarning: other"),
])
def test_outcomes_with_a_message(outcomes, fn_name, status, message):
    result = outcomes.run(fn_name)
    assert (result.status, result.message) == (status, message)


@pytest.mark.parametrize(("fn_name", "strict"), [("test_xpass_strict", True), ("test_xpass", False)])
def test_unexpected_passes(outcomes, fn_name, strict):
    result = outcomes.run(fn_name)
    assert (result.status, result.strict) == ("xpassed", strict)


@pytest.mark.parametrize("fn_name", ["test_timeout", "test_async_timeout"])
def test_timeout_mark_interrupts_the_test(outcomes, fn_name):
    started = time.monotonic()
    result = outcomes.run(fn_name)
    assert (result.status, result.message) == ("timeout", "Test exceeded 1s timeout")
    assert time.monotonic() - started < 4


@pytest.mark.parametrize(("timeout", "status"), [(0, "passed"), (None, "passed"), (30, "passed")])
def test_timeout_argument_zero_means_none(outcomes, timeout, status):
    assert outcomes.run("test_sleeps_briefly", timeout=timeout).status == status


def test_timeout_mark_wins_over_the_argument(outcomes):
    assert outcomes.run("test_timeout", timeout=60).status == "timeout"


@pytest.mark.parametrize(("value", "seconds"), [
    (None, None), (0, None), (-3, None), (True, None), ("soon", None), (float("nan"), None),
    (2.5, 2.5), (2**64 - 1, _timeout.MAX_SECONDS), (10**400, _timeout.MAX_SECONDS),
    (float("inf"), _timeout.MAX_SECONDS),
])
def test_time_out_values_mean_no_limit_or_saturate(value, seconds):
    assert _timeout.effective_seconds(value) == seconds


@pytest.mark.parametrize(("limit", "grace"), [(1.0, 1.0), (60.0, _timeout.TEARDOWN_GRACE_SECONDS)])
def test_a_passed_deadline_renews_as_a_short_teardown_allowance(limit, grace):
    deadline = _timeout.Deadline(limit)
    assert deadline.renewed() is deadline  # time left: the test's own deadline goes on
    deadline._end = time.monotonic() - 1
    renewed = deadline.renewed()
    assert renewed.seconds == grace and 0 < renewed.remaining() <= grace
    # One grace for everything after the time-out: later calls share it, and once it is spent too
    # it stays spent.
    assert deadline.renewed() is renewed
    renewed._end = time.monotonic() - 1
    assert deadline.renewed() is renewed and renewed.remaining() < 0
    assert _timeout.Deadline(None).renewed().remaining() is None


def test_async_tests_run_on_the_session_backend(outcomes):
    assert outcomes.run("test_async_pass").status == "passed"
    failed = outcomes.run("test_async_fail")
    assert (failed.status, failed.message, failed.lineno) == (
        "failed", "assert 3 == 4", outcomes.line_of("assert value == 4"))


@pytest.fixture
def fixtures(project):
    return Suite(project("pyexec_fixtures"), "tests/test_fixtures.py")


def events(suite) -> list[str]:
    log = suite.root / "events.log"
    return log.read_text().splitlines() if log.exists() else []


def test_test_lifetime_ends_after_the_test_and_module_lifetime_at_end_module(fixtures):
    assert fixtures.run("test_uses").status == "passed"
    assert events(fixtures) == ["conn up", "per_test up", "test_uses runs", "per_test down"]
    fixtures.session.end_module(fixtures.module_path)
    assert events(fixtures)[-1] == "conn down"


def test_fixture_setup_error_points_at_the_fixture(fixtures):
    result = fixtures.run("test_setup_error")
    conftest = str(fixtures.root / "conftest.py")
    assert result.status == "error"
    assert result.message == "fixture 'broken_setup' failed during set-up: RuntimeError: cannot connect"
    assert (result.file, result.source_line) == (conftest, 'raise RuntimeError("cannot connect")')
    assert result.frames[-1].name == "broken_setup"


def test_fixture_teardown_error_fails_a_passing_test_and_is_reported(fixtures):
    result = fixtures.run("test_teardown_error")
    assert result.status == "error"
    assert result.message == "fixture 'broken_teardown' failed during teardown: ValueError: cleanup failed"
    assert result.source_line == 'raise ValueError("cleanup failed")'
    assert [d.message for d in fixtures.session.diagnostics] == [result.message]


def test_fixture_teardown_error_keeps_an_earlier_failure(fixtures):
    result = fixtures.run("test_teardown_error_after_failure")
    assert (result.status, result.message) == ("failed", "body failed")


def test_fixture_may_skip_the_test(fixtures):
    result = fixtures.run("test_skip_in_fixture")
    assert (result.status, result.message) == ("skipped", "no database here")


@pytest.mark.parametrize(("mode", "fn_name", "kept"), [
    ("cleanup", "test_tmp_passes", False),
    ("cleanup", "test_tmp_fails", False),
    ("failed", "test_tmp_passes", False),
    ("failed", "test_tmp_fails", True),
    ("always", "test_tmp_passes", True),
])
def test_temp_dirs_follow_the_keep_mode(fixtures, mode, fn_name, kept):
    fixtures.run(fn_name, keep_tmp=mode)
    path = Path(next(e for e in events(fixtures) if e.startswith("tmp ")).removeprefix("tmp "))
    assert path.exists() is kept


def test_broken_module_is_an_error_outcome(outcomes):
    Path(outcomes.module_path).with_name("test_gone.py").write_text("import not_a_module_anywhere\n")
    path = str(Path(outcomes.module_path).with_name("test_gone.py"))
    meta = TestMeta(path, "test_x", path + "::test_x", from_wire(None), frozenset())
    result = check_shape(executor.run_test(meta, outcomes.session, None, "cleanup",
                                           debug=DebugContext(show_locals=False, show_internals=False)))
    assert result.status == "error"
    assert result.message == ("could not load the test: ModuleNotFoundError: "
                              "No module named 'not_a_module_anywhere'")
    assert (result.file, result.lineno) == (path, 1)


def debugged(outcomes, monkeypatch, fn_name, mode, commands):
    """Runs a test under the debugger with scripted commands; answers (result, debugger output)."""
    import io
    import sys

    monkeypatch.setattr(sys, "stdin", io.StringIO(commands))
    output = io.StringIO()
    monkeypatch.setattr(sys, "stdout", output)
    result = outcomes.run(fn_name, mode=mode, show_internals=True)
    return result, output.getvalue()


def test_post_mortem_stops_at_the_failure(outcomes, monkeypatch):
    result, output = debugged(outcomes, monkeypatch, "test_fail_compare", "post-mortem", "p x * 10\ncontinue\n")
    assert result.status == "failed"
    assert f"test_outcomes.py({outcomes.line_of('assert x == 2')})test_fail_compare()" in output
    assert "(Pdb) 10\n" in output


def test_post_mortem_leaves_passing_tests_alone(outcomes, monkeypatch):
    result, output = debugged(outcomes, monkeypatch, "test_pass", "post-mortem", "")
    assert (result.status, output) == ("passed", "")


@pytest.mark.parametrize("fn_name", ["test_pass", "test_async_pass"])
def test_always_stops_at_the_start_of_the_test(outcomes, monkeypatch, fn_name):
    result, output = debugged(outcomes, monkeypatch, fn_name, "always", "continue\n")
    assert result.status == "passed"
    first_stop = next(line for line in output.splitlines() if line.startswith("> "))
    assert first_stop.endswith(f"{fn_name}()")
    assert "test_outcomes.py" in first_stop


@pytest.mark.parametrize("fn_name, mode, commands", [
    ("test_timeout", "always", "quit\n"),  # no time limit cuts the session short before the quit
    ("test_fail_compare", "post-mortem", "quit\n"),
])
def test_quitting_the_debugger_interrupts_the_run(outcomes, monkeypatch, fn_name, mode, commands):
    with pytest.raises(KeyboardInterrupt) as raised:
        debugged(outcomes, monkeypatch, fn_name, mode, commands)
    assert type(raised.value).__name__ == "DebuggerQuit"


def test_unknown_debug_mode_is_refused():
    with pytest.raises(ValueError, match="unknown debug mode"):
        DebugContext(mode="sometimes", show_locals=False, show_internals=False)


@pytest.mark.parametrize(("name", "status"), [("docmod.good", "passed"), ("docmod.Box.size", "passed"),
                                              ("docmod.bad", "failed")])
def test_docstring_examples(outcomes, name, status):
    path = str(Path(outcomes.module_path).with_name("docmod.py"))
    meta = TestMeta(path, "<doctest>" + name, f"{path}::<doctest>{name}", from_wire(None),
                    frozenset(["doctest"]))
    result = check_shape(executor.run_test(meta, outcomes.session, None, "cleanup",
                                           debug=DebugContext(show_locals=False, show_internals=False)))
    assert result.status == status
    if status == "failed":
        lines = Path(path).read_text().splitlines()
        assert result.lineno == lines.index("    >>> x * 2") + 1
        assert (result.file, result.source_line) == (path, ">>> x * 2")
        assert "Expected:\n    5\nGot:\n    4" in result.message


def test_syntax_error_in_the_module_points_at_the_bad_line(outcomes):
    path = Path(outcomes.module_path).with_name("test_broken_syntax.py")
    path.write_text("def test_x():\n    pass\n\ndef test_y(:\n    pass\n")
    meta = TestMeta(str(path), "test_x", f"{path}::test_x", from_wire(None), frozenset())
    result = check_shape(executor.run_test(meta, outcomes.session, None, "cleanup",
                                           debug=DebugContext(show_locals=False, show_internals=False)))
    assert result.status == "error"
    assert result.message.startswith("could not load the test: SyntaxError: ")
    assert (result.file, result.lineno, result.source_line) == (str(path), 4, "def test_y(:")


def test_a_generator_test_fails_instead_of_passing_unrun(outcomes):
    result = outcomes.run("test_generator")
    assert result.status == "failed"
    assert result.message == "test_generator is a generator function, so its body never ran; tests must not yield"
    assert (result.lineno, result.source_line) == (outcomes.line_of("def test_generator():"),
                                                   "def test_generator():")


def test_a_coroutine_returned_by_a_wrapper_is_awaited(outcomes):
    result = outcomes.run("test_hidden_async")
    assert (result.status, result.message) == ("failed", "assert 2 == 3")


def test_asserts_of_nested_functions_count_for_the_test(outcomes):
    result = outcomes.run("test_nested_last")
    assert result.no_message_lines == [outcomes.line_of("assert value"), outcomes.line_of("assert value", 1)]
