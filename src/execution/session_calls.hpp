// The fixture-session calls execution makes: teardown boundaries, shared-fixture questions and the
// diagnostics the session gathers while tests run.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/py/error.hpp"
#include "core/types/diagnostic.hpp"

namespace vornale::execution {

// "{qualified type name}: {str(exception)}", the text users see for a Python error.
std::string display_text(const py::Error& error);

py::Result<void> end_module(PyObject* session, std::string_view module_path);
py::Result<void> end_package(PyObject* session, std::string_view package_dir);
py::Result<void> end_task(PyObject* session);
py::Result<void> end_process(PyObject* session);
py::Result<std::vector<std::string>> shared_fixture_names(PyObject* session);
py::Result<std::vector<std::vector<std::string>>> shared_fixture_groups(PyObject* session);
py::Result<std::vector<std::string>> process_lifetime_fixture_names(PyObject* session);
// Reads and clears the session's `diagnostics` list; empty when there is none or it cannot be read.
std::vector<DiagnosticEntry> drain_session_diagnostics(PyObject* session);

}  // namespace vornale::execution
