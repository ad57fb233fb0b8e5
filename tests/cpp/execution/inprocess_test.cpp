// The in-process loop and the driver against a scripted executor and fixture session, so that
// boundaries, the failure limit and time-outs can be checked call by call.
#include <Python.h>

#include <gtest/gtest.h>

#include "bridge/executor.hpp"
#include "core/py/py.hpp"
#include "execution/driver.hpp"
#include "execution/inprocess.hpp"
#include "execution/retry.hpp"
#include "report/session.hpp"

using namespace vornale;
using namespace vornale::execution;

namespace {

// Which result comes back depends on substrings of the whole node id, module path included. The
// branches are tried from top to bottom and the first match wins, so a name holding both "flip"
// and "fail" flips. A flipping test errs on calls one and two and passes from the third, counted
// per node id in this interpreter namespace. The flip and lines_ branches return early and leave
// no diagnostic on the session. The previous sys.modules entry is kept in saved so that TearDown
// can put it back.
constexpr const char* kScript = R"(
import sys, time, types
log = []
attempts = {}

class Result:
    pass

looked_up = []

def run_test(meta, session, timeout, keep_tmp, *, debug, lookup=None):
    log.append(("run", meta.node_id, timeout, keep_tmp, sorted(meta.markers), debug.mode))
    if lookup is not None:
        looked_up.append(meta.node_id)
        # What importing the module took, as the executor appends it once it found the test.
        figures = {"slowimport": 5000.0, "nanimport": float("nan"), "textimport": "5000"}
        lookup.append(next((v for k, v in figures.items() if k in meta.node_id), 0.01))
        if "slowimport" in meta.node_id:
            time.sleep(0.05)
    r = Result()
    if "flip" in meta.node_id:
        attempts[meta.node_id] = attempts.get(meta.node_id, 0) + 1
        if attempts[meta.node_id] < 3:
            r.status = "error"; r.message = "not yet"; r.file = ""; r.lineno = 0; r.source_line = ""; r.frames = []
        else:
            r.status = "passed"; r.no_message_lines = []
        return r
    if "raise" in meta.node_id:
        raise RuntimeError("executor broke")
    if "fail" in meta.node_id:
        r.status = "failed"; r.message = "boom"; r.file = "t.py"; r.lineno = 3; r.source_line = "assert 0"
        r.left = "1"; r.right = "2"; r.op = "=="; r.frames = []; r.field_diffs = [("f", "1", "2")]
    elif "xpass" in meta.node_id:
        r.status = "xpassed"; r.strict = "strict" in meta.node_id
    elif "skip" in meta.node_id:
        r.status = "skipped"; r.message = "why"
    elif "badline" in meta.node_id:
        r.status = "failed"; r.message = ""; r.file = ""; r.lineno = None
    elif "lines_" in meta.node_id:
        class Text(str):
            pass
        class Lines(list):
            pass
        shapes = {"tuple": (4, 5), "bool": [True, 2], "negative": [3, -1], "huge": [2**64], "sublist": Lines([6]),
                  "text": "7", "fine": [7, 0, 2**63]}
        r.status = Text("passed") if "subtext" in meta.node_id else "passed"
        r.no_message_lines = shapes[meta.node_id.rsplit("_", 1)[1]]
        return r
    else:
        r.status = "passed"; r.no_message_lines = [0, 3]
    session.diagnostics.append(types.SimpleNamespace(severity="warning", context="c", message="after " + meta.node_id, file="", lineno=0))
    return r

executor = types.ModuleType("vornale._bridge.executor")
executor.run_test = run_test
saved = sys.modules.get("vornale._bridge.executor")
sys.modules["vornale._bridge.executor"] = executor

class Session:
    def __init__(self):
        self.diagnostics = []
    def end_module(self, path):
        log.append(("end_module", path))
        if path == "bad.py":
            raise ValueError("module teardown broke")
    def end_package(self, d):
        log.append(("end_package", d))
    def end_task(self):
        log.append(("end_task",))
    def end_process(self):
        log.append(("end_process",))
        raise KeyError("gone")
    def shared_fixture_groups(self):
        return []
    def shared_fixture_names(self):
        return []
    def process_lifetime_fixture_names(self):
        return []

session = Session()
)";

// Flattens the callbacks into one list of strings, so that a test can check the order between
// different kinds of events and not just within one kind. Outcomes are also kept whole for checks
// on their fields.
struct Recorder final : report::Reporter {
    std::vector<std::string> events;
    std::vector<TestOutcome> outcomes;
    void test_started(const TestItem& item) override { events.push_back("start " + item.node_id.str()); }
    void test_completed(const TestItem& item, const TestOutcome& o, const ParallelContext* ctx, DurationMs ms) override {
        // The " ctx" suffix appears only when a parallel context is passed, so comparing with a
        // line that lacks it also checks that the test was reported without one.
        events.push_back("done " + item.node_id.str() + " " + std::string(to_text(o.kind())) + (ctx ? " ctx" : ""));
        outcomes.push_back(o);
        EXPECT_GE(ms, 0.0);
    }
    ExitCode finish(const std::vector<CollectError>&, bool, const report::ReporterSession&) override { return 0; }
    void record_teardown_warning(std::string_view name, std::string_view message) override {
        events.push_back("teardown " + std::string(name) + ": " + std::string(message));
    }
    void record_diagnostics(std::vector<DiagnosticEntry> entries) override {
        for (auto& e : entries) events.push_back("diag " + e.message);
    }
};

// Every test gets a fresh globals dict, and with it an empty log, attempt counter and session. The
// replaced sys.modules entry, however, is shared by the whole process and has to be undone after
// each test.
class InProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        globals_ = py::Ref::steal(PyDict_New());
        // PyEval_GetBuiltins returns a borrowed reference and the dict takes its own, so there is
        // nothing to release here.
        PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
        auto r = py::check(PyRun_String(kScript, Py_file_input, globals_.get(), globals_.get()));
        // A fatal failure here makes gtest skip the test body but still run TearDown, which must
        // therefore cope with a script that stopped halfway.
        ASSERT_TRUE(r) << py::display(r.error().exception.get());
        // PyDict_GetItemString also returns a borrowed reference, hence borrow here where the new
        // dict above is stolen.
        session_ = bridge::FixtureSession(py::Ref::borrow(PyDict_GetItemString(globals_.get(), "session")));
    }
    void TearDown() override {
        // Runs in the script's own globals because it needs the sys and saved names defined there.
        // The pop comes first, so when nothing was imported before, the entry is left absent and a
        // later import finds the real module.
        PyRun_String("sys.modules.pop('vornale._bridge.executor', None)\nif saved is not None: "
                     "sys.modules['vornale._bridge.executor'] = saved",
                     Py_file_input, globals_.get(), globals_.get());
        // If the script failed before it set saved, the snippet raises NameError. An error
        // indicator left set would disturb the next Python call made by another test.
        PyErr_Clear();
    }
    // Gives each logged tuple as its Python repr, so expectations can tell None from a number and
    // a string from a bare value. The order is that of the calls.
    std::vector<std::string> log() {
        std::vector<std::string> out;
        PyObject* list = PyDict_GetItemString(globals_.get(), "log");
        for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) out.push_back(py::repr(PyList_GetItem(list, i)));
        return out;
    }
    // Builds an item with no parameter case: "a.py" and "test_ok" give the node id
    // "a.py::test_ok", which is what the script matches on. The markers are only logged; a "skip"
    // marker does not make the script skip.
    static TestItemPtr item(std::string_view module, std::string_view name, std::vector<std::string> marks = {}) {
        auto it = std::make_shared<TestItem>();
        it->node_id = NodeId::make(module, name, std::nullopt);
        it->fn_name = SharedStr(name);
        it->markers = MarkerSet::from(marks);
        return it;
    }
    // Points at the fixture's own session and cache, so the returned value must not outlive the
    // test. The other settings keep their defaults, which the script logs as timeout None,
    // keep_tmp 'cleanup' and debug mode None.
    InProcess dispatch() {
        InProcess d;
        d.session = &session_;
        d.cache = &cache_;
        return d;
    }

    py::Ref globals_;
    bridge::FixtureSession session_;
    TestCache cache_;
};

}  // namespace

TEST_F(InProcessTest, RunsTestsAndCrossesEveryBoundary) {
    std::vector<TaskGroup> groups;
    groups.push_back(TaskGroup::single({"a.py", {item("a.py", "test_ok", {"slow", "skip"}), item("a.py", "test_fail")}}));
    // The second group has two modules and a package. Its last module's teardown raises, and the
    // expected log still goes on to end_package and end_task.
    groups.push_back(TaskGroup{{{"pkg/b.py", {item("pkg/b.py", "test_x")}}, {"bad.py", {item("bad.py", "test_y")}}}, "pkg"});
    Recorder rec;
    auto result = execute_inprocess(dispatch(), std::move(groups), rec);
    EXPECT_FALSE(result.interrupted);
    ASSERT_EQ(result.timings.size(), 4u);
    EXPECT_EQ(result.timings[1].outcome, OutcomeKind::Failed);
    // The task ends once, after both groups, not once per group. The first group has no package,
    // so no end_package stands between a.py and pkg/b.py.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "('run', 'a.py::test_ok', None, 'cleanup', ['skip', 'slow'], None)",
                         "('run', 'a.py::test_fail', None, 'cleanup', [], None)",
                         "('end_module', 'a.py')",
                         "('run', 'pkg/b.py::test_x', None, 'cleanup', [], None)",
                         "('end_module', 'pkg/b.py')",
                         "('run', 'bad.py::test_y', None, 'cleanup', [], None)",
                         "('end_module', 'bad.py')",
                         "('end_package', 'pkg')",
                         "('end_task',)",
                     }));
    EXPECT_EQ(rec.events[0], "start a.py::test_ok");
    // The diagnostic a test leaves on the session is reported between its start and its
    // completion.
    EXPECT_EQ(rec.events[1], "diag after a.py::test_ok");
    EXPECT_EQ(rec.events[2], "done a.py::test_ok passed");
    // A teardown error becomes a warning naming the call and its argument. It fails no test, and
    // the run is not marked as interrupted.
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(),
                        "teardown end_module(bad.py): ValueError: module teardown broke"),
              rec.events.end());
    // In-process reading keeps a 0 among the assert lines.
    EXPECT_EQ(std::get<outcome::Passed>(rec.outcomes[0].value).no_message_lines.get(), (std::vector<LineNo>{0, 3}));
    const auto* d = rec.outcomes[1].diagnostic();
    ASSERT_TRUE(d && d->comparison);
    EXPECT_EQ(d->comparison->field_diffs.size(), 1u);
}

TEST_F(InProcessTest, StopsAtTheFailureLimitAndAppliesTimeouts) {
    // Cached durations are in milliseconds, timeouts in seconds. With a multiplier of 2, test_slow
    // gets 30 s * 2 = 60 s, above the configured 10. For test_quick 1 s * 2 = 2 s is below it, so
    // 10 stands, as it does for the tests with no timing.
    cache_.merge_timings({{NodeId("a.py::test_slow"), 30000, OutcomeKind::Passed},
                          {NodeId("a.py::test_quick"), 1000, OutcomeKind::Passed}},
                         50);
    auto d = dispatch();
    d.timeout = 10;
    d.timeout_multiplier = 2.0;
    // The first failure is test_fail and the second test_xpass_strict; the plain xpass before them
    // does not count. The limit is thus reached at the fifth test, and neither test_after nor the
    // c.py group runs.
    d.maxfail = 2;
    d.keep_tmp = "failed";
    d.debug_mode = "post-mortem";
    std::vector<TaskGroup> groups;
    groups.push_back(TaskGroup{{{"a.py",
                                 {item("a.py", "test_slow"), item("a.py", "test_quick"), item("a.py", "test_xpass"),
                                  item("a.py", "test_fail"), item("a.py", "test_xpass_strict"),
                                  item("a.py", "test_after")}}},
                               "pkg"});
    groups.push_back(TaskGroup::single({"c.py", {item("c.py", "test_never")}}));
    Recorder rec;
    auto result = execute_inprocess(d, std::move(groups), rec);
    EXPECT_TRUE(result.interrupted);
    EXPECT_EQ(result.timings.size(), 5u);
    // Stopping early still ends the module that was open and the task, but this group's package
    // gets no end_package call.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "('run', 'a.py::test_slow', 60, 'failed', [], 'post-mortem')",
                         "('run', 'a.py::test_quick', 10, 'failed', [], 'post-mortem')",
                         "('run', 'a.py::test_xpass', 10, 'failed', [], 'post-mortem')",
                         "('run', 'a.py::test_fail', 10, 'failed', [], 'post-mortem')",
                         "('run', 'a.py::test_xpass_strict', 10, 'failed', [], 'post-mortem')",
                         "('end_module', 'a.py')",
                         "('end_task',)",
                     }));
}

TEST_F(InProcessTest, AModuleImportedAsItsFirstTestIsFoundIsNoTimeOfThatTest) {
    // The executor is asked what finding a test took only for the first test of a module in a row;
    // the figure it gives (its import) is left out of that test's time, and a figure that is no
    // duration leaves the time as it is.
    std::vector<TaskGroup> groups;
    groups.push_back(TaskGroup::single({"a.py", {item("a.py", "test_slowimport"), item("a.py", "test_second")}}));
    groups.push_back(TaskGroup::single({"b.py", {item("b.py", "test_nanimport")}}));
    groups.push_back(TaskGroup::single({"c.py", {item("c.py", "test_textimport")}}));
    // Coming back to a.py after other modules starts a new row, so test_again is asked although
    // a.py was seen before. In the first group test_second directly follows a test of its own
    // module and is not asked.
    groups.push_back(TaskGroup::single({"a.py", {item("a.py", "test_again")}}));
    Recorder rec;
    auto result = execute_inprocess(dispatch(), std::move(groups), rec);
    PyObject* looked = PyDict_GetItemString(globals_.get(), "looked_up");
    EXPECT_EQ(py::repr(looked), "['a.py::test_slowimport', 'b.py::test_nanimport', 'c.py::test_textimport', 'a.py::test_again']");
    ASSERT_EQ(result.timings.size(), 5u);
    EXPECT_EQ(result.timings[0].duration_ms, 0.0);  // 50 ms run, a 5 s import left out: nothing, not less
    // Timings 2 and 3 belong to the NaN and the text figure. Subtracting either must not turn the
    // time into zero or NaN, and the string "5000" is not read as a number.
    for (std::size_t i : {2u, 3u}) EXPECT_GT(result.timings[i].duration_ms, 0.0) << i;
    for (const auto& outcome : rec.outcomes) EXPECT_EQ(outcome.kind(), OutcomeKind::Passed);
}

TEST_F(InProcessTest, PythonErrorsBecomeErrorOutcomes) {
    // Calls the bridge directly, without the loop. An exception escaping the executor comes back
    // as an Error outcome whose message joins the node id, the exception type and its text.
    auto raise = bridge::run_test_with_session_obj(*item("a.py", "test_raise"), session_.get(), std::nullopt, {});
    ASSERT_EQ(raise.kind(), OutcomeKind::Error);
    EXPECT_EQ(raise.diagnostic()->message, "a.py::test_raise — RuntimeError: executor broke");
    // Here the executor returns normally with status "failed", but its lineno is None. The
    // TypeError from reading that result replaces the reported failure with an Error.
    auto bad = bridge::run_test_with_session_obj(*item("a.py", "test_badline"), session_.get(), std::nullopt, {});
    ASSERT_EQ(bad.kind(), OutcomeKind::Error);
    EXPECT_TRUE(bad.diagnostic()->message.starts_with("a.py::test_badline — TypeError: ")) << bad.diagnostic()->message;
}

TEST_F(InProcessTest, PassesAreReadWhateverShapeTheirLinesHave) {
    // Gives the line numbers for a pass and otherwise the diagnostic's message, or the outcome
    // kind where there is none. One comparison thus checks both that the test passed and what was
    // read. A pass without recorded lines shows as an empty list.
    auto lines = [&](std::string_view name) -> std::variant<std::vector<LineNo>, std::string> {
        auto out = bridge::run_test_with_session_obj(*item("a.py", name), session_.get(), std::nullopt, {});
        if (auto* passed = std::get_if<outcome::Passed>(&out.value)) return passed->no_message_lines.get().value_or(std::vector<LineNo>{});
        return out.diagnostic() ? out.diagnostic()->message : std::string(to_text(out.kind()));
    };
    using Lines = std::vector<LineNo>;
    // 2**63 is too large for a signed 64-bit integer, so this value shows that lines are read as
    // unsigned. The limit lies just above: 2**64 is among the overflowing cases below.
    EXPECT_EQ(lines("test_lines_fine"), (std::variant<Lines, std::string>{Lines{7, 0, 1ull << 63}}));
    EXPECT_EQ(lines("test_lines_tuple"), (std::variant<Lines, std::string>{Lines{4, 5}}));
    EXPECT_EQ(lines("test_lines_bool"), (std::variant<Lines, std::string>{Lines{1, 2}}));
    EXPECT_EQ(lines("test_lines_sublist"), (std::variant<Lines, std::string>{Lines{6}}));
    // The part after the last underscore picks the shape, here "fine", while "subtext" makes the
    // status an instance of a str subclass. Such a status must still be recognised as a pass.
    EXPECT_EQ(lines("test_lines_subtext_fine"), (std::variant<Lines, std::string>{Lines{7, 0, 1ull << 63}}));
    for (std::string_view name : {"test_lines_negative", "test_lines_huge"}) {
        auto got = lines(name);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << name;
        EXPECT_TRUE(std::get<std::string>(got).starts_with("a.py::" + std::string(name) + " — OverflowError: "))
            << std::get<std::string>(got);
    }
    // A str is itself a sequence, yet it is refused with a TypeError and not walked character by
    // character.
    auto text = lines("test_lines_text");
    ASSERT_TRUE(std::holds_alternative<std::string>(text));
    EXPECT_TRUE(std::get<std::string>(text).starts_with("a.py::test_lines_text — TypeError: ")) << std::get<std::string>(text);
}

TEST_F(InProcessTest, DriverReportsStrictErrorsRunsSeriallyAndEndsTheProcess) {
    config::Config config;
    config.execution = config::execution_mode::Serial{};
    std::vector<FixtureModule> homes;
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    // The context holds plain pointers to these locals, so config, homes and payloads have to stay
    // alive until execute returns.
    ExecutionContext ctx;
    ctx.config = &config;
    ctx.cache = &cache_;
    ctx.session = &session_;
    ctx.fixture_modules = &homes;
    ctx.payloads = &*payloads;
    // The first violation names a test that is not in the run. The two for test_strict put an
    // Unknown kind before the unused fixture, and the expected message is the fixture's, so the
    // Unknown one does not decide it.
    std::vector<strict::StrictViolation> violations = strict::check_collected(
        {{"s.py::test_other", ViolationKind::BareAssert, "1"}, {"s.py::test_strict", ViolationKind::Unknown, ""},
         {"s.py::test_strict", ViolationKind::UnusedFixture, "db"}});
    Recorder rec;
    auto result = execute({item("a.py", "test_ok"), item("b.py", "test_ok")},
                          {item("s.py", "test_strict"), item("s.py", "test_none")}, violations, ctx, rec);
    // Only the two ordinary tests are timed. A test failed for a strict violation is reported with
    // start and completion but adds no timing, and test_none, which has no violation, adds none
    // either.
    EXPECT_EQ(result.timings.size(), 2u);
    EXPECT_EQ(rec.events[0], "start s.py::test_strict");
    EXPECT_EQ(rec.events[1], "done s.py::test_strict error");
    EXPECT_EQ(rec.outcomes[0].diagnostic()->message, "strict: fixture 'db' is defined but never used");
    // Python's str of a KeyError is the repr of its key, hence the quotes around gone. The failing
    // end_process is reported as a warning after everything else.
    EXPECT_EQ(rec.events.back(), "teardown end_process: KeyError: 'gone'");
    auto calls = log();
    EXPECT_EQ(calls.back(), "('end_process',)");
    // Two modules ran, yet the task ended once, before the process did.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "('end_task',)"), 1);
}

TEST_F(InProcessTest, RetriesTurnLatePassesIntoFlakyResults) {
    auto flip = item("r.py", "test_flip");
    auto fail = item("r.py", "test_fail");
    auto ok = item("r.py", "test_ok");
    std::vector<TestTiming> timings = {{ok->node_id, 1, OutcomeKind::Passed},
                                       {flip->node_id, 1, OutcomeKind::Error},
                                       {fail->node_id, 1, OutcomeKind::Failed},
                                       {NodeId("r.py::test_xp"), 1, OutcomeKind::XPassed}};
    // The result follows the order of the items, not of the timings: fail comes first although
    // flip is timed before it. The timing of test_xp has no item and XPassed is no failure, so two
    // remain.
    auto failed = identify_failed_items({fail, ok, flip}, timings);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].item, fail);
    EXPECT_EQ(failed[1].kind, OutcomeKind::Error);
    RetryContext ctx;
    ctx.session = &session_;
    ctx.retries = 3;
    Recorder rec;
    // The flipping test errs on its first run (above) and its first retry, then passes.
    bridge::run_test_with_session_obj(*flip, session_.get(), std::nullopt, {});
    // The call above used attempt 1, so retry 1 is attempt 2 and still errs, and retry 2 is
    // attempt 3 and passes. The failing test uses up its retries without a pass and yields neither
    // a flaky entry nor a reported outcome.
    auto [flaky, retry_timings] = run_retries(ctx, failed, rec);
    ASSERT_EQ(flaky.size(), 1u);
    EXPECT_EQ(flaky[0], flip->node_id);
    ASSERT_EQ(rec.outcomes.size(), 1u);
    EXPECT_EQ(rec.outcomes[0], (TestOutcome{outcome::Flaky{"passed on retry 2 of 3", OutcomeKind::Error, 2}}));
    // The old timing of a flaky test is dropped and its retry timing appended: ok, flip, fail, xp
    // becomes ok, fail, xp, flip. The count stays at four and fail moves up to index 1.
    auto merged = merge_flaky_timings(timings, flaky, retry_timings);
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged.back().node_id, flip->node_id);
    EXPECT_EQ(merged.back().outcome, OutcomeKind::Flaky);
    EXPECT_EQ(merged[1].node_id, fail->node_id);
}

TEST_F(InProcessTest, DebugTakesNoTimeoutFromTheCache) {
    config::Config config;
    config.execution = config::execution_mode::Debug{true};
    config.timeout_multiplier = 2.0;
    // With no configured timeout, this timing and the multiplier give 30 s * 2 = 60 s. Debug mode
    // must ignore that, since a person may sit at the prompt for longer.
    cache_.merge_timings({{NodeId("a.py::test_ok"), 30000, OutcomeKind::Passed}}, 50);
    std::vector<FixtureModule> homes;
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    ExecutionContext ctx;
    ctx.config = &config;
    ctx.cache = &cache_;
    ctx.session = &session_;
    ctx.fixture_modules = &homes;
    ctx.payloads = &*payloads;
    Recorder rec;
    execute({item("a.py", "test_ok")}, {}, {}, ctx, rec);
    EXPECT_EQ(log()[0], "('run', 'a.py::test_ok', None, 'cleanup', [], 'always')");
    // The context points at config, so changing the mode here is enough for the second run to see
    // it.
    config.execution = config::execution_mode::Serial{};
    execute({item("a.py", "test_ok")}, {}, {}, ctx, rec);
    // The first run logged four calls, namely run, end_module, end_task and end_process, so index
    // 4 is the second run's test.
    EXPECT_EQ(log()[4], "('run', 'a.py::test_ok', 60, 'cleanup', [], None)");
}
