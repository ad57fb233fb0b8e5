// Argument handling and error conversion for the module's Python-visible functions.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/py/py.hpp"
#include "pipeline/mod.hpp"

namespace vornale::entry {

// Binds positional-or-keyword parameters; every parameter is required. Sets TypeError and
// returns false on a mismatch.
bool parse_arguments(const char* function, std::initializer_list<const char*> names, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// `run`'s argument: any sequence of str; a str itself is refused.
py::Result<std::vector<std::string>> argument_list(PyObject* value);

// A str parameter, or TypeError naming it (then the result is empty and the error is set).
std::optional<std::string> text_argument(const char* name, PyObject* value);

// "debug", "info", "warn", "error" exactly; anything else is trace.
log::Level trace_level(std::string_view text);

// Raises the run's failure: a Python error unchanged, an internal error as the module's
// InternalError after printing it with its source position. Always returns nullptr.
PyObject* raise_run_failure(PyObject* module, pipeline::RunFailure failure);

}  // namespace vornale::entry
