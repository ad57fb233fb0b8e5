/*
 * Converts between Python objects and the program's own types at the entry point: arguments come
 * in as strings and a log level, and a failed run goes out as a Python exception. argument_list
 * hands its error back as a value, while text_argument and raise_run_failure leave the exception
 * set in the interpreter.
 */
#include "pipeline/entry.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/pass_error.hpp"

namespace vornale::entry {

py::Result<std::vector<std::string>> argument_list(PyObject* value) {
    // A str is itself a sequence, so without this check "abc" would pass as three arguments.
    if (PyUnicode_Check(value))
        return std::unexpected(py::Error::type_error("run() argument 'args' must be a sequence of str, not a single str"));
    if (!PySequence_Check(value))
        return std::unexpected(py::Error::type_error(
            fmt::format("run() argument 'args' must be a sequence of str, not {}", Py_TYPE(value)->tp_name)));
    auto iter = py::check(PyObject_GetIter(value));
    if (!iter) return pass_error(iter);
    std::vector<std::string> out;
    while (PyObject* raw = PyIter_Next(iter->get())) {
        py::Ref item = py::Ref::steal(raw);
        if (!PyUnicode_Check(raw))
            return std::unexpected(py::Error::type_error(fmt::format(
                "run() argument 'args' item {} must be str, not {}", out.size(), Py_TYPE(raw)->tp_name)));
        // Undecodable command-line bytes reach Python as lone surrogates; hand the original bytes
        // on so the command-line parser reports them as invalid UTF-8 instead of failing here.
        auto bytes = py::check(PyUnicode_AsEncodedString(raw, "utf-8", "surrogateescape"));
        if (!bytes) return pass_error(bytes);
        out.emplace_back(PyBytes_AS_STRING(bytes->get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes->get())));
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) return std::unexpected(py::Error::fetch());
    return out;
}

// nullopt means a Python exception is already set, so the caller has only to return its failure
// value.
std::optional<std::string> text_argument(PyObject* value) {
    auto text = py::to_string(value);
    if (!text) {
        std::move(text.error()).restore();
        return std::nullopt;
    }
    return std::move(*text);
}

// Text that matches none of the names gives Trace.
log::Level trace_level(std::string_view text) {
    if (text == "debug") return log::Level::Debug;
    if (text == "info") return log::Level::Info;
    if (text == "warn") return log::Level::Warn;
    if (text == "error") return log::Level::Error;
    return log::Level::Trace;
}

// Returns null on each path with an exception set, so callers can return its result directly. If
// module lacks InternalError, the failed lookup's own exception stays.
PyObject* raise_run_failure(PyObject* module, pipeline::RunFailure failure) {
    if (auto* error = std::get_if<py::Error>(&failure)) {
        std::move(*error).restore();
        return nullptr;
    }
    const auto& internal = std::get<pipeline::InternalError>(failure);
    console::write_err(fmt::format("{} at {}:{}\n", internal.message, internal.where.file_name(),
                                   static_cast<unsigned>(internal.where.line())));
    PyObject* type = PyObject_GetAttrString(module, "InternalError");
    if (!type) return nullptr;
    PyErr_SetString(type, internal.message.c_str());
    Py_DECREF(type);
    return nullptr;
}

}  // namespace vornale::entry
