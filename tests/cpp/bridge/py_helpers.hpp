// Small helpers for tests that build Python objects from source text.
#pragma once

#include <Python.h>

#include <string>

#include <gtest/gtest.h>

#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale::testing_py {

// Runs `code` in a fresh namespace and returns that namespace (a dict).
inline py::Ref run(const std::string& code) {
    py::Ref globals = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get());
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "python code failed:\n" << code;
        return globals;
    }
    Py_DECREF(result);
    return globals;
}

// Evaluates one expression, with the names of `scope` visible.
inline py::Ref eval(const std::string& expr, PyObject* scope = nullptr) {
    py::Ref globals = scope ? py::Ref::borrow(scope) : run("");
    PyObject* result = PyRun_String(expr.c_str(), Py_eval_input, globals.get(), globals.get());
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "python expression failed: " << expr;
        return py::none();
    }
    return py::Ref::steal(result);
}

inline std::string text_of(const py::Error& e) { return py::values::display_text(e); }

// The display text of an error's __cause__, or "" when it has none.
inline std::string cause_text(const py::Error& e) {
    PyObject* cause = PyException_GetCause(e.exception.get());
    if (!cause) return "";
    py::Error c{py::Ref::steal(cause)};
    return py::values::display_text(c);
}

// Installs a stand-in for one module of the Python side (`code` run as its body) for the life of the
// object; the module it hid comes back afterwards.
class FakeModule {
public:
    FakeModule(const char* name, const std::string& code) : name_(name) {
        PyObject* modules = PyImport_GetModuleDict();
        saved_ = py::Ref::borrow(PyDict_GetItemString(modules, name));
        py::Ref module = py::Ref::steal(PyModule_New(name));
        PyObject* dict = PyModule_GetDict(module.get());
        PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
        PyObject* r = PyRun_String(code.c_str(), Py_file_input, dict, dict);
        if (!r) PyErr_Print();
        Py_XDECREF(r);
        PyDict_SetItemString(modules, name, module.get());
    }
    ~FakeModule() {
        PyObject* modules = PyImport_GetModuleDict();
        if (saved_)
            PyDict_SetItemString(modules, name_, saved_.get());
        else
            PyDict_DelItemString(modules, name_);
    }
    FakeModule(const FakeModule&) = delete;
    FakeModule& operator=(const FakeModule&) = delete;

private:
    const char* name_;
    py::Ref saved_;
};

}  // namespace vornale::testing_py
