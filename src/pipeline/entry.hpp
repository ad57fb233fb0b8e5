// Argument handling and error conversion for the module's Python-visible functions.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/py/py.hpp"
#include "pipeline/mod.hpp"

namespace vornale::entry {

// `run`'s argument: any sequence of str; a str itself is refused.
py::Result<std::vector<std::string>> argument_list(PyObject* value);

// A str argument (already checked to be one) as UTF-8; empty with the error set when it cannot be
// encoded (lone surrogates).
std::optional<std::string> text_argument(PyObject* value);

// "debug", "info", "warn", "error" exactly; anything else is trace.
log::Level trace_level(std::string_view text);

// Raises the run's failure: a Python error unchanged, an internal error as the module's
// InternalError after printing it with its source position. Always returns nullptr.
PyObject* raise_run_failure(PyObject* module, pipeline::RunFailure failure);

}  // namespace vornale::entry
