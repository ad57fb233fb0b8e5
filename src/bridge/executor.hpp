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

// Never fails: a Python error raised on the way becomes an error outcome "{node id} — {error}".
// Needs the interpreter lock.
TestOutcome run_test_with_session_obj(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout,
                                      const RunTestOptions& options);

// Reads the executor's result object.
py::Result<TestOutcome> extract_outcome(PyObject* result);

}  // namespace vornale::bridge
