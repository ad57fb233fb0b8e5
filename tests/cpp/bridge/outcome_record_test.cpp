// The outcome record's two readings, the in-process one (attributes of the executor's result) and the
// worker's (a result line), against the result classes that write both.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bridge/executor.hpp"
#include "protocol/convert.hpp"
#include "protocol/outcome_fields.hpp"
#include "py_helpers.hpp"

namespace vornale::bridge {
namespace {

using testing_py::run;

constexpr const char* kResults = R"(
import json
from vornale._bridge import _results as r
frame = r.Frame("f.py", 3, "test_x", "assert x", [("x", "1")])
results = [
    r.Passed([4, 5]),
    r.Warned("careful", [2]),
    r.Failed(message="m", file="f.py", lineno=3, source_line="assert x", left="1", right="2", op="==",
             frames=[frame], field_diffs=[("a", "1", "2")]),
    r.Errored("boom", "f.py", 7, "raise E", [frame]),
    r.Skipped("later"),
    r.XFailed("known"),
    r.XPassed(True),
    r.TimedOut("slow"),
]
lines = [json.dumps(result.to_wire("a.py::t", 1.5)) for result in results]
classes = [(result.status, list(result._fields)) for result in results]
)";

TEST(OutcomeRecord, InProcessAndWireReadingsGiveTheSameOutcome) {
    py::Ref ns = run(kResults);
    PyObject* results = PyDict_GetItemString(ns.get(), "results");
    PyObject* lines = PyDict_GetItemString(ns.get(), "lines");
    ASSERT_TRUE(results && lines);
    ASSERT_EQ(PyList_GET_SIZE(results), 8);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); ++i) {
        auto in_process = extract_outcome(PyList_GET_ITEM(results, i));
        ASSERT_TRUE(in_process) << i;
        auto line = py::values::text(PyList_GET_ITEM(lines, i));
        ASSERT_TRUE(line);
        auto wire = protocol::WireResult::deserialize(*line);
        ASSERT_TRUE(wire) << *line;
        auto [id, outcome, ms] = protocol::into_outcome(std::move(*wire));
        EXPECT_EQ(outcome, *in_process) << *line;
        EXPECT_EQ(id.view(), "a.py::t");
        EXPECT_EQ(ms, 1.5);
    }
}

// A member a result class writes but the table does not know (or the other way round) would be
// dropped by one reading: each class's fields are exactly the table's members for its outcome.
TEST(OutcomeRecord, EachResultClassHasExactlyTheTablesMembers) {
    py::Ref ns = run(kResults);
    PyObject* classes = PyDict_GetItemString(ns.get(), "classes");
    ASSERT_TRUE(classes);
    std::set<std::string> statuses;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes); ++i) {
        PyObject* entry = PyList_GET_ITEM(classes, i);
        auto status = py::values::text(PyTuple_GET_ITEM(entry, 0));
        auto names = py::values::text_list(PyTuple_GET_ITEM(entry, 1));
        ASSERT_TRUE(status && names);
        statuses.insert(*status);
        auto outcome = protocol::outcome_named(*status);
        ASSERT_TRUE(outcome) << *status;
        std::set<std::string> expected;
        for (const auto& field : protocol::kOutcomeFields)
            if (field.carried_by(*outcome)) expected.emplace(field.name);
        EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), expected) << *status;
    }
    EXPECT_EQ(statuses.size(), protocol::kOutcomeTexts.size());
}

}  // namespace
}  // namespace vornale::bridge
