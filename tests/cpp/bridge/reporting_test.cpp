// Plugin reporters and the fixture statistics read from the Python session.
#include <Python.h>

#include <gtest/gtest.h>

#include "../report/helpers.hpp"
#include "bridge/fixture_stats.hpp"
#include "bridge/plugin_reporter.hpp"
#include "bridge/session.hpp"
#include "core/py/py.hpp"
#include "report/session.hpp"

using namespace vornale;
using namespace vornale::report;
using namespace vornale::bridge;
using namespace vornale::testing_report;

namespace {

// Runs the code in a fresh namespace and returns the value of `name` from it.
py::Ref define(const char* code, const char* name) {
    // PyRun_String works on a plain dict; the builtins are put in so that the code can use names
    // such as `super` or `RuntimeError`.
    py::Ref globals = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py::Ref result = py::Ref::steal(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
    // The empty handle makes the caller's ASSERT_TRUE stop the test, with the Python traceback
    // already printed.
    if (!result) {
        PyErr_Print();
        return {};
    }
    // The dict only lends the pointer and is released on return, so the value needs a reference of
    // its own.
    return py::Ref::borrow(PyDict_GetItemString(globals.get(), name));
}

// The methods take keywords only, so a positional argument would raise and leave no record.
// `finish` returns 7 to show that the value of a plugin has no effect on the exit status.
const char* kRecorder = R"(
class Recorder:
    def __init__(self):
        self.calls = []
    def test_started(self, **kw):
        self.calls.append(("test_started", kw))
    def test_completed(self, **kw):
        self.calls.append(("test_completed", kw))
    def finish(self, **kw):
        self.calls.append(("finish", kw))
        return 7
obj = Recorder()
)";

}  // namespace

TEST(PyPluginReporter, ForwardsKeywordCallsAndNeverDecidesTheStatus) {
    py::Ref obj = define(kRecorder, "obj");
    ASSERT_TRUE(obj);
    {
        // The block ends the reporter's life before the calls are read; `obj` keeps the recorder
        // alive.
        PyPluginReporter r(obj);
        auto it = item("m.py", "test_t", "1");
        r.test_started(it);
        // The outcomes are chosen for the texts a plugin sees: a timed-out test is "timeout", and
        // flaky and xpassed tests have names of their own and are not folded into passed or
        // failed.
        r.test_completed(it, timed_out("t"), nullptr, 2.5);
        r.test_completed(it, flaky("f"), nullptr, 1.0);
        r.test_completed(it, xpassed(true), nullptr, 1.0);
        // The result is 255 and not the 7 from Python. The plugin gets the number of collection
        // errors, 2 here, and not their texts.
        EXPECT_EQ(r.finish({CollectError::message("a"), CollectError::message("b")}, true, ReporterSession{}), 255);
    }
    py::Ref calls = py::Ref::steal(PyObject_GetAttrString(obj.get(), "calls"));
    // The item is passed as its full id with the parameters in brackets, and the worker context is
    // not passed on.
    EXPECT_EQ(py::repr(calls.get()),
              "[('test_started', {'item': 'm.py::test_t[1]'}), "
              "('test_completed', {'item': 'm.py::test_t[1]', 'outcome': 'timeout', 'duration_ms': 2.5}), "
              "('test_completed', {'item': 'm.py::test_t[1]', 'outcome': 'flaky', 'duration_ms': 1.0}), "
              "('test_completed', {'item': 'm.py::test_t[1]', 'outcome': 'xpassed', 'duration_ms': 1.0}), "
              "('finish', {'collect_errors': 2, 'interrupted': True})]");
}

TEST(PyPluginReporter, PythonErrorsDoNotDisturbTheRun) {
    // `test_started` is missing, and the two other methods raise. `test_completed` records the
    // outcome first, to prove that the call arrived.
    py::Ref obj = define(R"(
class Partial:
    def __init__(self):
        self.seen = []
    def test_completed(self, **kw):
        self.seen.append(kw["outcome"])
        raise RuntimeError("boom")
    def finish(self, **kw):
        raise ValueError("late")
obj = Partial()
)",
                         "obj");
    ASSERT_TRUE(obj);
    PyPluginReporter r(obj);
    auto it = item("m.py", "t");
    r.test_started(it);  // no such method
    // A missing method must leave no AttributeError behind: a pending exception would be blamed on
    // the next Python call, which has nothing to do with it.
    EXPECT_FALSE(PyErr_Occurred());
    r.test_completed(it, passed(), nullptr, 1);
    EXPECT_FALSE(PyErr_Occurred());
    // A `finish` that raises gives the same 255 as one that returns.
    EXPECT_EQ(r.finish({}, false, ReporterSession{}), 255);
    EXPECT_FALSE(PyErr_Occurred());
    py::Ref seen = py::Ref::steal(PyObject_GetAttrString(obj.get(), "seen"));
    EXPECT_EQ(py::repr(seen.get()), "['passed']");
}

TEST(FixtureStatsBridge, ReadsTimingsAndCacheStats) {
    // The values mix the shapes the reader has to accept: timings in a list, the breakdown in a
    // tuple, and whole numbers such as 2 where a duration in floating point is expected.
    py::Ref session = define(R"(
class T:
    def __init__(self, name, s, sc, t, tc):
        self.name, self.total_setup_ms, self.setup_count, self.total_teardown_ms, self.teardown_count = name, s, sc, t, tc
class E:
    def __init__(self, name, hits, misses):
        self.name, self.hits, self.misses = name, hits, misses
class C:
    total_hits = 3
    total_misses = 1
    breakdown = (E("db", 2, 1), E("srv", 1, 0))
class S:
    def get_fixture_timings(self):
        return [T("db", 1.5, 3, 0, 0), T("srv", 2, 1, 3.25, 1)]
    def get_cache_stats(self):
        return C()
session = S()
)",
                             "session");
    ASSERT_TRUE(session);
    auto timings = fixture_stats::get_fixture_timings(session.get());
    ASSERT_TRUE(timings.has_value());
    // The order of the members is the name, then total and count of the setup, then total and
    // count of the teardown.
    EXPECT_EQ(*timings, (std::vector<FixtureTimingEntry>{{"db", 1.5, 3, 0, 0}, {"srv", 2, 1, 3.25, 1}}));
    auto stats = fixture_stats::get_cache_stats(session.get());
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->hits, 3u);
    EXPECT_EQ(stats->misses, 1u);
    EXPECT_EQ(stats->breakdown, (std::vector<FixtureCacheEntry>{{"db", 2, 1}, {"srv", 1, 0}}));
}

// A read is all or nothing: one bad member makes the whole result an error, so a report cannot
// show part of the numbers as if they were complete.
TEST(FixtureStatsBridge, MalformedValuesFailTheWholeRead) {
    struct Case {
        const char* code;
        bool timings_ok;
        bool cache_ok;
    };
    const char* prelude = R"(
class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)
)";
    // The faults differ by row: values that are not the right objects; a raised exception and a
    // negative count; a missing `teardown_count` and a string as breakdown; then a valid row, with
    // empty and zero values; last a name that is not text and 2**64, one more than an unsigned
    // 64-bit count can hold.
    for (const auto& c : std::vector<Case>{
             {"class S:\n  def get_fixture_timings(self): return 'db'\n  def get_cache_stats(self): return 1\n", false, false},
             {"class S:\n  def get_fixture_timings(self): raise RuntimeError('x')\n"
              "  def get_cache_stats(self): return Obj(total_hits=1, total_misses=0, breakdown=[Obj(name='a', hits=-1, misses=0)])\n",
              false, false},
             {"class S:\n  def get_fixture_timings(self): return [Obj(name='a', total_setup_ms=1, setup_count=1, total_teardown_ms=0)]\n"
              "  def get_cache_stats(self): return Obj(total_hits=1, total_misses=0, breakdown='ab')\n",
              false, false},
             {"class S:\n  def get_fixture_timings(self): return []\n"
              "  def get_cache_stats(self): return Obj(total_hits=0, total_misses=0, breakdown=[Obj(name='a', hits=0, misses=0)])\n",
              true, true},
             {"class S:\n  def get_fixture_timings(self): return [Obj(name=1, total_setup_ms=1, setup_count=1, total_teardown_ms=0, teardown_count=0)]\n"
              "  def get_cache_stats(self): return Obj(total_hits=2**64, total_misses=0, breakdown=[])\n",
              false, false},
         }) {
        std::string code = std::string(prelude) + c.code + "session = S()\n";
        py::Ref session = define(code.c_str(), "session");
        ASSERT_TRUE(session) << c.code;
        EXPECT_EQ(fixture_stats::get_fixture_timings(session.get()).has_value(), c.timings_ok) << c.code;
        EXPECT_EQ(fixture_stats::get_cache_stats(session.get()).has_value(), c.cache_ok) << c.code;
        // Both reads must clear the exception they turn into an error, or the next row would start
        // with it pending.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

namespace {
// Keeps only what the test compares: that a setter was called and how many entries it got. The two
// empty overrides are there to make the class complete.
class StatsProbe final : public Reporter {
public:
    void test_completed(const TestItem&, const TestOutcome&, const ParallelContext*, DurationMs) override {}
    ExitCode finish(const std::vector<CollectError>&, bool, const ReporterSession&) override { return 255; }
    void set_fixture_cache_stats(std::uint64_t h, std::uint64_t m, std::vector<FixtureCacheEntry> b) override {
        cache_calls.push_back({h, m, b.size()});
    }
    void set_fixture_timings(std::vector<FixtureTimingEntry> t) override { timing_calls.push_back(t.size()); }
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> cache_calls;
    std::vector<std::size_t> timing_calls;
};
}  // namespace

TEST(FixtureStatsBridge, FinalizeDropsEmptyAndFailedReads) {
    struct Case {
        const char* code;
        // One size for each call that is expected, so an empty list means the setter was not
        // called, which differs from a call with no entries.
        std::vector<std::size_t> timings;
        std::size_t cache_calls;
    };
    const char* prelude = "class Obj:\n  def __init__(self, **kw): self.__dict__.update(kw)\n";
    // The first row reads without error, as the test above shows, yet is not passed on: no
    // timings, and zero hits and misses although the breakdown has an entry. In the last row two
    // misses with an empty breakdown are enough to pass the statistics on.
    for (const auto& c : std::vector<Case>{
             {"class S:\n  def get_fixture_timings(self): return []\n"
              "  def get_cache_stats(self): return Obj(total_hits=0, total_misses=0, breakdown=[Obj(name='a', hits=0, misses=0)])\n",
              {}, 0},
             {"class S:\n  def get_fixture_timings(self): raise RuntimeError('x')\n"
              "  def get_cache_stats(self): raise RuntimeError('y')\n",
              {}, 0},
             {"class S:\n  def get_fixture_timings(self): return (Obj(name='a', total_setup_ms=1, setup_count=1, total_teardown_ms=0, teardown_count=0),)\n"
              "  def get_cache_stats(self): return Obj(total_hits=0, total_misses=2, breakdown=[])\n",
              {1}, 1},
         }) {
        std::string code = std::string(prelude) + c.code + "session = S()\n";
        py::Ref session = define(code.c_str(), "session");
        ASSERT_TRUE(session);
        StatsProbe probe;
        // These return nothing: a failed read is dropped, and the probe is the only place where
        // the difference shows.
        fixture_stats::pass_fixture_timings(probe, session.get());
        fixture_stats::pass_cache_stats(probe, session.get());
        EXPECT_EQ(probe.timing_calls, c.timings) << c.code;
        EXPECT_EQ(probe.cache_calls.size(), c.cache_calls) << c.code;
        EXPECT_FALSE(PyErr_Occurred());
    }
}

TEST(PyPluginReporter, WrapsRegistryObjectsInOrder) {
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid while `define` runs.
    py::Ref objs = define(std::string(kRecorder).append("objs = [Recorder(), Recorder()]\n").c_str(), "objs");
    ASSERT_TRUE(objs);
    auto wrapped = wrap_plugin_reporters(objs.get());
    EXPECT_EQ(wrapped.size(), 2u);
    // A string is a sequence in Python, and "ab" would give two reporters made of single
    // characters; it counts as no reporters, as does a value that is no sequence.
    EXPECT_TRUE(wrap_plugin_reporters(py::str("ab").get()).empty());
    EXPECT_TRUE(wrap_plugin_reporters(py::integer(3).get()).empty());
    EXPECT_FALSE(PyErr_Occurred());
}

// The reporters are found through two attributes, `_plugin_registry` of the session and
// `reporters` of the registry. When either is missing or unusable the run simply has no plugin
// reporters.
TEST(PyPluginReporter, TakesTheReportersOfTheSessionsPluginRegistry) {
    struct Case {
        const char* session;  // Python code binding `session`
        std::size_t reporters;
    };
    // Each row follows the Recorder class in the same source, so the code may use it. Only the
    // first row has reporters; the others give 0 through an empty tuple, a missing attribute at
    // either step, or a string.
    const Case cases[] = {
        {"class Registry:\n  reporters = [Recorder(), Recorder()]\n"
         "class S:\n  _plugin_registry = Registry()\nsession = S()\n",
         2},
        {"class Registry:\n  reporters = ()\nclass S:\n  _plugin_registry = Registry()\nsession = S()\n", 0},
        {"class S:\n  pass\nsession = S()\n", 0},  // no registry
        {"class S:\n  _plugin_registry = object()\nsession = S()\n", 0},  // a registry without reporters
        {"class Registry:\n  reporters = 'ab'\nclass S:\n  _plugin_registry = Registry()\nsession = S()\n", 0},
    };
    for (const auto& c : cases) {
        py::Ref session = define(std::string(kRecorder).append(c.session).c_str(), "session");
        ASSERT_TRUE(session) << c.session;
        EXPECT_EQ(plugin_reporters(FixtureSession(session)).size(), c.reporters) << c.session;
        EXPECT_FALSE(PyErr_Occurred()) << c.session;
    }
    // A session that holds no Python object is allowed and gives an empty list.
    EXPECT_TRUE(plugin_reporters(FixtureSession()).empty());
}
