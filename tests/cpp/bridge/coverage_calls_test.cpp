// The coverage provider calls against a scripted `vornale._bridge._coverage`.
#include <Python.h>

#include <gtest/gtest.h>

#include "bridge/coverage.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

using namespace vornale;

namespace {
// Every call lands in `calls`, so one list shows the arguments and the order together. `report` is
// true for "FMT:term" alone, and `fmt` raises for "bogus", which gives the test a passing total, a
// failing one and a Python error. The module it hides is kept in `saved`.
constexpr const char* kScript = R"(
import sys, types
calls = []
class Provider:
    def __init__(self, root): calls.append(("root", root))
    def start(self): calls.append("start")
    def stop(self): calls.append("stop")
    def report(self, *, fmt):
        calls.append(("report", fmt))
        return fmt == "FMT:term"
def fmt(text):
    if text == "bogus":
        raise ValueError("unknown report format 'bogus'")
    return "FMT:" + text
mod = types.ModuleType("vornale._bridge._coverage")
mod.resolve_provider_standalone = Provider
mod.CovReportFormat = fmt
saved = sys.modules.get("vornale._bridge._coverage")
sys.modules["vornale._bridge._coverage"] = mod
)";
}  // namespace

TEST(Coverage, StartsStopsAndReportsThroughTheProvider) {
    py::Ref globals = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    // The fake must be in sys.modules before start_coverage looks the provider up.
    ASSERT_TRUE(py::check(PyRun_String(kScript, Py_file_input, globals.get(), globals.get())));
    auto provider = bridge::start_coverage("/ck");
    ASSERT_TRUE(provider);
    auto passed = bridge::stop_and_report_coverage(*provider, "none");
    ASSERT_TRUE(passed);
    EXPECT_FALSE(*passed);
    auto under = bridge::stop_and_report_coverage(*provider, "term");
    ASSERT_TRUE(under);
    EXPECT_TRUE(*under) << "a total under fail_under";
    // The error arises while the format is built, after the provider has stopped: the list below
    // ends with a 'stop' that no report follows.
    auto bad = bridge::stop_and_report_coverage(*provider, "bogus");
    ASSERT_FALSE(bad);
    EXPECT_EQ(py::values::display_text(bad.error()), "ValueError: unknown report format 'bogus'");
    EXPECT_EQ(py::repr(PyDict_GetItemString(globals.get(), "calls")),
              "[('root', '/ck'), 'start', 'stop', ('report', 'FMT:none'), 'stop', ('report', 'FMT:term'), 'stop']");
    // sys.modules is shared by the whole process, so a fake left there would be found by later
    // tests.
    PyRun_String("sys.modules.pop('vornale._bridge._coverage')\nif saved is not None: sys.modules['vornale._bridge._coverage'] = saved",
                 Py_file_input, globals.get(), globals.get());
    // An exception left pending would surface in the next Python call.
    PyErr_Clear();
}
