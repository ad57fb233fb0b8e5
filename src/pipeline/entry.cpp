#include "pipeline/entry.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/console.hpp"

namespace vornale::entry {

bool parse_arguments(const char* function, std::initializer_list<const char*> names, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t expected = static_cast<Py_ssize_t>(names.size());
    if (nargs > expected) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", function, expected, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = 0;
        bool found = false;
        for (const char* name : names) {
            if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
                found = true;
                break;
            }
            ++index;
        }
        if (!found) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        if (out[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", function, key);
            return false;
        }
        out[index] = args[nargs + k];
    }
    Py_ssize_t index = 0;
    for (const char* name : names) {
        if (!out[index]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required positional argument: '%s'", function, name);
            return false;
        }
        ++index;
    }
    return true;
}

py::Result<std::vector<std::string>> argument_list(PyObject* value) {
    if (PyUnicode_Check(value))
        return std::unexpected(py::Error::type_error("argument 'args': Can't extract `str` to `Vec`"));
    if (!PySequence_Check(value))
        return std::unexpected(py::Error::type_error(
            fmt::format("argument 'args': '{}' object cannot be converted to 'Sequence'", Py_TYPE(value)->tp_name)));
    auto iter = py::check(PyObject_GetIter(value));
    if (!iter) return std::unexpected(iter.error());
    std::vector<std::string> out;
    while (PyObject* raw = PyIter_Next(iter->get())) {
        py::Ref item = py::Ref::steal(raw);
        if (!PyUnicode_Check(raw))
            return std::unexpected(py::Error::type_error(
                fmt::format("argument 'args': '{}' object cannot be converted to 'PyString'", Py_TYPE(raw)->tp_name)));
        // Undecodable command-line bytes reach Python as lone surrogates; hand the original bytes
        // on so the command-line parser reports them as invalid UTF-8 instead of failing here.
        auto bytes = py::check(PyUnicode_AsEncodedString(raw, "utf-8", "surrogateescape"));
        if (!bytes) return std::unexpected(bytes.error());
        out.emplace_back(PyBytes_AS_STRING(bytes->get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes->get())));
    }
    if (PyErr_Occurred()) return std::unexpected(py::Error::fetch());
    return out;
}

std::optional<std::string> text_argument(const char* name, PyObject* value) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyString'", name,
                     Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    auto text = py::to_string(value);
    if (!text) {
        std::move(text.error()).restore();
        return std::nullopt;
    }
    return std::move(*text);
}

log::Level trace_level(std::string_view text) {
    if (text == "debug") return log::Level::Debug;
    if (text == "info") return log::Level::Info;
    if (text == "warn") return log::Level::Warn;
    if (text == "error") return log::Level::Error;
    return log::Level::Trace;
}

PyObject* raise_run_failure(PyObject* module, pipeline::RunFailure failure) {
    if (auto* error = std::get_if<py::Error>(&failure)) {
        std::move(*error).restore();
        return nullptr;
    }
    const auto& internal = std::get<pipeline::InternalError>(failure);
    std::fprintf(console::err(), "%s at %s:%u\n", internal.message.c_str(), internal.where.file_name(),
                 static_cast<unsigned>(internal.where.line()));
    PyObject* type = PyObject_GetAttrString(module, "InternalError");
    if (!type) return nullptr;
    PyErr_SetString(type, internal.message.c_str());
    Py_DECREF(type);
    return nullptr;
}

}  // namespace vornale::entry
