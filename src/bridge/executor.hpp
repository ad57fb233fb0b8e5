// Runs one test in the calling interpreter through the Python-side executor.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/py/error.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"

namespace vornale::bridge {

struct RunTestOptions {
    std::optional<std::string> debug_mode;  // "always" or "post-mortem", for `debug` only
    std::string keep_tmp = "cleanup";
    bool show_locals = false;
    bool show_internals = false;
};

// Calls the Python-side executor for test after test. What every call shares (the executor's entry,
// the record types, the debug settings) is looked up once, so a test costs the calls it needs.
// Make, use and drop it with the interpreter lock held.
class TestCaller {
public:
    explicit TestCaller(const RunTestOptions& options);
    // Never fails: a Python error raised on the way becomes an error outcome "{node id} — {error}".
    TestOutcome run(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout) const;
    // Whether the last `run` was interrupted before the test's body started (during its look-up,
    // its module's import or its fixtures' set-up): the test did not run.
    bool interrupted_before_start() const { return not_started_; }
    // What finding the last test took where it was the first of its module in a row: importing the
    // module, where nothing imported it before. No time of the test's, as a worker keeps it too: the
    // next run's plan reads the kept times as what the tests themselves cost.
    double lookup_ms() const { return lookup_ms_; }

private:
    py::Result<TestOutcome> call(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout) const;
    py::Result<TestOutcome> read(PyObject* result) const;
    // The module path as a Python string; `first` tells whether it differs from the last test's.
    PyObject* module_path_of(const TestItem& item, bool& first) const;

    std::optional<py::Error> unprepared_;  // why the shared objects could not be looked up
    mutable bool not_started_ = false;
    mutable double lookup_ms_ = 0.0;
    py::Ref run_test_;
    py::Ref test_meta_;
    py::Ref from_wire_;
    py::Ref plain_kind_;  // the kind of every test without parameters: built once, shared
    py::Ref no_markers_;  // the empty marker set, shared the same way
    py::Ref keep_tmp_;
    py::Ref debug_;        // the debug context, passed as the keyword `debug`
    py::Ref run_kwnames_;  // ("debug",)
    py::Ref lookup_kwnames_;  // ("debug", "lookup")
    // Interned names and the status text of a pass, so that reading the common answer makes no strings.
    py::Ref status_name_;
    py::Ref lines_name_;
    py::Ref passed_;
    // The tests of one module come one after another: their module path is made once.
    mutable std::string module_path_text_;
    mutable py::Ref module_path_;
};

// One test; see TestCaller. Needs the interpreter lock.
TestOutcome run_test_with_session_obj(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout,
                                      const RunTestOptions& options);

// Reads the executor's result object.
py::Result<TestOutcome> extract_outcome(PyObject* result);

}  // namespace vornale::bridge
