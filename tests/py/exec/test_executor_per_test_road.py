"""The executor's per-test road: warnings recorded with less work than `catch_warnings`, and what is
worked out once per test function reused only while the module still defines that function."""

from __future__ import annotations

import gc
import textwrap
import warnings
from pathlib import Path

import pytest

from vornale._bridge import _caught_warnings, conftest_loader, executor, importer
from vornale._bridge._runners import DebugContext
from vornale._bridge._test_kind import from_wire
from vornale._bridge._test_meta import TestMeta


# -- the capture against `catch_warnings(record=True)` + `simplefilter("always")` --------------------

def _warn_twice():
    warnings.warn("same")
    warnings.warn("same")


def _categories():
    warnings.warn("old", DeprecationWarning)
    warnings.warn("odd", RuntimeWarning)


def _turns_errors_on():
    warnings.simplefilter("error")
    try:
        warnings.warn("raised")
    except UserWarning:
        pass
    try:
        warnings.warn("still an error", DeprecationWarning)  # the filter applies to every category
    except DeprecationWarning:
        pass


def _resets():
    warnings.resetwarnings()
    warnings.warn("after reset")
    warnings.warn("after reset")


def _own_catch():
    with warnings.catch_warnings(record=True) as inner:
        warnings.simplefilter("always")
        warnings.warn("inner")
    assert len(inner) == 1
    warnings.warn("outer")


def _leaves_a_catch_open():
    warnings.catch_warnings().__enter__()
    warnings.simplefilter("ignore")
    warnings.warn("hidden")


def _replaces_the_filters():
    warnings.filters = [("ignore", None, UserWarning, None, 0)]
    warnings.warn("ignored")
    warnings.warn("kept", FutureWarning)


def _replaces_showwarning():
    seen = []
    warnings.showwarning = lambda message, *rest, **kw: seen.append(str(message))
    warnings.warn("to my own")
    assert seen == ["to my own"]


def _filters_by_message():
    warnings.filterwarnings("ignore", message="hidden")
    warnings.warn("hidden")
    warnings.warn("shown")


ACTIONS = [_warn_twice, _categories, _turns_errors_on, _resets, _own_catch, _leaves_a_catch_open,
           _replaces_the_filters, _replaces_showwarning, _filters_by_message]

# The filters a run may start with: the interpreter's defaults, or what -W / PYTHONWARNINGS add.
INITIAL = {
    "defaults": lambda: None,
    "ignore everything": lambda: warnings.simplefilter("ignore"),
    "errors": lambda: warnings.simplefilter("error"),
    "always already listed": lambda: warnings.simplefilter("always", append=True),
    "per module": lambda: warnings.filterwarnings("ignore", module="elsewhere"),
}


def _state():
    return (warnings.filters, list(warnings.filters), warnings.showwarning, warnings._showwarnmsg_impl)


def _observe(begin, end, action):
    """(filters inside, recorded warnings, state after), with the state before restored afterwards."""
    before = _state()
    handle = begin()
    inside = list(warnings.filters)
    action()
    recorded = end(handle)
    after = _state()
    warnings.filters, _, warnings.showwarning, warnings._showwarnmsg_impl = before
    seen = [(w.category, str(w.message), w.filename, w.lineno) for w in recorded]
    return inside, seen, (after[0] is before[0], after[1] == before[1], after[2] is before[2],
                          after[3] is before[3])


def _standard_begin():
    manager = warnings.catch_warnings(record=True)
    log = manager.__enter__()
    warnings.simplefilter("always")
    return manager, log


def _standard_end(handle):
    manager, log = handle
    manager.__exit__(None, None, None)
    return log


@pytest.mark.parametrize("initial", list(INITIAL))
@pytest.mark.parametrize("action", ACTIONS, ids=lambda a: a.__name__.strip("_"))
def test_the_capture_does_what_catch_warnings_does(initial, action):
    # Garbage an earlier test of this process left (an unclosed event loop) warns when it is collected;
    # collected inside one of the two observations, its warning would be counted there alone.
    gc.collect()
    gc.disable()
    try:
        with warnings.catch_warnings():
            INITIAL[initial]()
            expected = _observe(_standard_begin, _standard_end, action)
            assert _observe(_caught_warnings.start, _caught_warnings.stop, action) == expected
    finally:
        gc.enable()
    assert expected[2] == (True, True, True, True)


def test_without_the_fast_path_the_standard_manager_is_used(monkeypatch):
    monkeypatch.setattr(_caught_warnings, "_FAST", False)
    with warnings.catch_warnings():
        expected = _observe(_standard_begin, _standard_end, _own_catch)
        assert _observe(_caught_warnings.start, _caught_warnings.stop, _own_catch) == expected


# -- whole tests through the executor ----------------------------------------------------------

def write(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"))
    return root


class Runner:
    def __init__(self, root: Path, module: str) -> None:
        self.session, _, _ = conftest_loader.create_session([], rootdir=str(root))
        self.path = str((root / module).resolve())
        importer.collect_module(self.path, self.session, collect_violations=False)

    def run(self, fn_name: str, param_id: str | None = None):
        node_id = f"{self.path}::{fn_name}" + (f"[{param_id}]" if param_id else "")
        meta = TestMeta(self.path, fn_name, node_id, from_wire(param_id), frozenset())
        result = executor.run_test(meta, self.session, None, "cleanup",
                                   debug=DebugContext(show_locals=False, show_internals=False))
        return result.status, getattr(result, "message", "")


WARNING_TESTS = """
    import warnings
    import vornale as vor

    @vor.fixture
    def warns_in_setup() -> int:
        warnings.warn("in set-up")
        return 1

    @vor.fixture
    def warns_in_teardown() -> int:
        yield 1
        warnings.warn("in teardown", ResourceWarning)

    def test_set_up(warns_in_setup: vor.Fixture[int]):
        warnings.warn("in the call", DeprecationWarning)

    def test_torn_down(warns_in_teardown: vor.Fixture[int]):
        pass

    def test_turns_errors_on():
        warnings.simplefilter("error")
        warnings.warn("now an error")

    def test_resets():
        warnings.resetwarnings()
        warnings.warn("after reset")

    def test_own_catch():
        with warnings.catch_warnings(record=True):
            warnings.warn("inner")

    def test_quiet():
        warnings.filterwarnings("ignore")

    def test_plain():
        warnings.warn("plain")
        warnings.warn("plain")
"""

EXPECTED = [
    ("test_set_up", ("warned", "UserWarning: in set-up\nDeprecationWarning: in the call")),
    ("test_torn_down", ("warned", "ResourceWarning: in teardown")),
    ("test_turns_errors_on", ("failed", "UserWarning: now an error")),
    ("test_resets", ("warned", "UserWarning: after reset")),
    ("test_own_catch", ("passed", "")),
    ("test_quiet", ("passed", "")),
    ("test_plain", ("warned", "UserWarning: plain")),
]


@pytest.mark.parametrize("fast", [True, False], ids=["direct", "catch_warnings"])
def test_each_test_gets_its_own_warnings_and_changes_do_not_leak(tmp_path, monkeypatch, fast):
    monkeypatch.setattr(_caught_warnings, "_FAST", fast)
    # What earlier tests of this process left for the collector (an unclosed event loop) is finalised
    # now, not inside a test below, whose warnings it would join.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gc.collect()
    runner = Runner(write(tmp_path, {"test_w.py": WARNING_TESTS}), "test_w.py")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # as `-W ignore::UserWarning` would
        before = _state()
        # Twice over, each order: a test that changed the filters leaves nothing for the next one.
        for names in ([n for n, _ in EXPECTED], [n for n, _ in reversed(EXPECTED)]):
            assert [(n, runner.run(n)) for n in names] == [(n, dict(EXPECTED)[n]) for n in names]
        after = _state()
    assert (after[0] is before[0], after[1:]) == (True, before[1:])


# -- what is kept per test function --------------------------------------------------------------

REUSE_TESTS = """
    import vornale as vor

    class TestFresh:
        def test_first_use(self):
            assert not hasattr(self, "used")
            self.used = True

    class TestBase:
        def test_inherited(self):
            pass

    class TestChild(TestBase):
        pass

    def test_plain():
        pass

    @vor.mark.parametrize(n=[1, 2])
    def test_cases(n):
        assert n == 1
"""


@pytest.fixture
def reuse(tmp_path):
    return Runner(write(tmp_path, {"test_r.py": REUSE_TESTS}), "test_r.py")


def test_a_method_gets_a_new_instance_every_run(reuse):
    assert [reuse.run("TestFresh::test_first_use")[0] for _ in range(3)] == ["passed"] * 3


def test_cases_of_one_function_keep_their_own_values(reuse):
    assert [reuse.run("test_cases", case)[0] for case in ("1", "2", "1")] == ["passed", "failed", "passed"]


def _skipped(name, reason):
    import vornale as vor

    def test():
        pass

    test.__name__ = name
    return vor.mark.skip(reason=reason)(test)


def test_a_replaced_function_is_resolved_again(reuse):
    module = importer._modload.load_module(reuse.path)
    assert reuse.run("test_plain") == ("passed", "")
    module.test_plain = _skipped("test_plain", "replaced")
    assert reuse.run("test_plain") == ("skipped", "replaced")


def test_module_marks_set_later_apply(reuse):
    import vornale as vor

    module = importer._modload.load_module(reuse.path)
    assert reuse.run("test_plain") == ("passed", "")
    module.vor_mark = vor.mark.skip(reason="whole module")
    try:
        assert reuse.run("test_plain") == ("skipped", "whole module")
    finally:
        del module.vor_mark
    assert reuse.run("test_plain") == ("passed", "")


@pytest.mark.parametrize("owner", ["TestBase", "TestChild"])
def test_a_replaced_method_is_resolved_again(reuse, owner):
    module = importer._modload.load_module(reuse.path)
    assert reuse.run("TestChild::test_inherited") == ("passed", "")
    setattr(getattr(module, owner), "test_inherited", _skipped("test_inherited", f"replaced in {owner}"))
    assert reuse.run("TestChild::test_inherited") == ("skipped", f"replaced in {owner}")


def test_a_vanished_function_is_reported(reuse):
    module = importer._modload.load_module(reuse.path)
    assert reuse.run("test_plain") == ("passed", "")
    del module.test_plain
    assert reuse.run("test_plain") == (
        "error", f"{reuse.path}::test_plain no longer exists (test {reuse.path}::test_plain no longer exists; "
                 f"re-run to re-collect); re-run to re-collect")


PLAIN_SHAPES = """
    import functools
    import vornale as vor

    vor_mark = [vor.mark.slow]

    def keep(func):
        return func

    def wraps(func):
        @functools.wraps(func)
        def inner(*args, **kwargs):
            return func(*args, **kwargs)
        return inner

    def test_plain():
        pass

    @keep
    def test_kept():
        pass

    async def test_async(db: vor.Fixture[int]):
        pass

    def test_requests(db: vor.Fixture[int], *, other: vor.Fixture[str], n=2):
        pass

    def test_quoted(db: "vor.Fixture[int]"):
        pass

    def test_takes(n=1):
        pass

    def test_varargs(*args, **kwargs):
        pass

    def test_unknown(n):
        pass

    @wraps
    def test_wrapped():
        pass

    @vor.mark.net
    def test_marked():
        pass

    @vor.mark.parametrize(n=[1, 2])
    def test_cases(n):
        pass

    @vor.mark.group
    class TestK:
        def test_m(self):
            pass

        def test_m_asks(self, db: vor.Fixture[int]):
            pass

        @staticmethod
        def test_static():
            pass
"""

READ_IN_GENERAL = {"test_unknown", "test_wrapped", "test_marked", "test_cases", "TestK::test_static"}


def test_tests_without_marks_of_their_own_read_as_the_general_reading_does(tmp_path):
    path = str(write(tmp_path, {"test_shapes.py": PLAIN_SHAPES}) / "test_shapes.py")
    module = importer._modload.load_module(path)
    general_only = set()
    for fn_name, cls, function in importer.iter_tests(module):
        quick = importer._plain_function(module, path, fn_name, cls, function)
        if quick is None:
            general_only.add(fn_name)
            continue
        info = importer._test_info(None, path, fn_name, cls, function, importer._module_marks(module, path, None),
                                   None, with_closure=False)
        general = importer._remember(module, path, fn_name, function, info)
        assert (quick.cls, quick.function, quick.marks, quick.requests, quick.cases, quick.first_case_id,
                quick.is_async, quick.def_line) == (
            general.cls, general.function, general.marks, general.requests, general.cases,
            general.first_case_id, general.is_async, general.def_line), fn_name
    assert general_only == READ_IN_GENERAL


# -- the fixture session only where a test needs it -------------------------------------------------

SESSION_TESTS = """
    import vornale as vor

    @vor.fixture
    def value() -> int:
        return 3

    def test_needs_nothing():
        pass

    def test_asks(value: vor.Fixture[int]):
        assert value == 3

    @vor.mark.parametrize(n=[1])
    def test_case(n):
        assert n == 1
"""

AUTOUSE_HOME = """
    import vornale as vor

    SEEN = []

    @vor.fixture(autouse=True)
    def everywhere() -> None:
        SEEN.append("set up")
        yield
        SEEN.append("torn down")
"""


@pytest.mark.parametrize(("fn_name", "needs"), [("test_needs_nothing", False), ("test_asks", True),
                                                ("test_case", True)])
def test_only_tests_that_ask_for_something_get_a_context(tmp_path, monkeypatch, fn_name, needs):
    runner = Runner(write(tmp_path, {"test_s.py": SESSION_TESTS}), "test_s.py")
    made = []
    new_test = runner.session.new_test
    monkeypatch.setattr(runner.session, "new_test", lambda *a: made.append(a) or new_test(*a))
    assert runner.run(fn_name, "1" if fn_name == "test_case" else None) == ("passed", "")
    assert bool(made) is needs


def test_an_autouse_fixture_still_applies_to_a_test_that_asks_for_nothing(tmp_path):
    root = write(tmp_path, {"tests/__fixtures__.py": AUTOUSE_HOME, "tests/test_s.py": SESSION_TESTS})
    runner = Runner(root, "tests/test_s.py")
    importer.register_module_source_fixtures_for_module(
        registry=runner.session.registry, fixture_module_path=str(root / "tests/__fixtures__.py"),
        anchor_package_path=str(root / "tests"))
    assert runner.run("test_needs_nothing") == ("passed", "")
    home = importer._modload.load_module(str(root / "tests/__fixtures__.py"))
    assert home.SEEN == ["set up", "torn down"]


INTERRUPTED = """
    import warnings

    def test_interrupted():
        warnings.simplefilter("error")
        raise KeyboardInterrupt
"""


def test_ctrl_c_in_a_test_without_context_still_puts_the_warnings_back(tmp_path):
    runner = Runner(write(tmp_path, {"test_i.py": INTERRUPTED}), "test_i.py")
    before = _state()
    with pytest.raises(KeyboardInterrupt):
        runner.run("test_interrupted")
    after = _state()
    assert (after[0] is before[0], after[1:]) == (True, before[1:])


LEFT_BEHIND = """
    import weakref
    import vornale as vor

    alive = []  # weak references to what each test held in its frame


    class Held:
        pass


    @vor.fixture
    def broken() -> int:
        raise ValueError("set-up")


    @vor.fixture
    def torn():
        yield 1
        raise ValueError("teardown")


    def _hold():
        held = Held()
        alive.append(weakref.ref(held))
        return held


    def test_fails():
        held = _hold()
        assert held is None


    def test_raises():
        held = _hold()
        raise KeyError("k")


    @vor.mark.xfail(reason="known")
    def test_xfails():
        held = _hold()
        assert held is None


    def test_skips():
        held = _hold()
        vor.skip("no")


    def test_set_up_fails(broken: vor.Fixture[int]):
        pass


    def test_teardown_fails(torn: vor.Fixture[int]):
        pass
    """


@pytest.mark.parametrize(("fn_name", "status"), [("test_fails", "failed"), ("test_raises", "failed"),
                                                  ("test_xfails", "xfailed"), ("test_skips", "skipped")])
def test_a_test_that_raised_leaves_no_cycle_holding_its_frames(tmp_path, fn_name, status):
    import gc

    runner = Runner(write(tmp_path, {"tests/test_x.py": LEFT_BEHIND}), "tests/test_x.py")
    module = importer._modload.load_module(runner.path)
    enabled = gc.isenabled()
    gc.disable()
    try:
        assert runner.run(fn_name)[0] == status
        # What the test's frame held went with the test, not with some later garbage collection.
        assert module.alive[-1]() is None
    finally:
        if enabled:
            gc.enable()


@pytest.mark.parametrize("fn_name", ["test_set_up_fails", "test_teardown_fails"])
def test_a_fixture_that_failed_leaves_no_cycle(tmp_path, fn_name):
    import gc

    runner = Runner(write(tmp_path, {"tests/test_x.py": LEFT_BEHIND}), "tests/test_x.py")
    enabled = gc.isenabled()
    gc.disable()
    try:
        assert runner.run(fn_name)[0] == "error"  # the first run's lazy imports are done
        gc.collect()
        assert runner.run(fn_name) == runner.run(fn_name)
        assert gc.collect() == 0
    finally:
        if enabled:
            gc.enable()
