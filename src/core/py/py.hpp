// Thin helpers over the CPython C API. Every helper returns its failure as a py::Error value;
// none leaves the error indicator set behind a successful result.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/py/error.hpp"
#include "core/py/ref.hpp"

namespace vornale::py {

// Wraps a new reference returned by the C API; a null pointer turns into the pending error.
Result<Ref> check(PyObject* new_reference);

Result<Ref> import(const char* module);
Result<Ref> getattr(PyObject* obj, const char* name);
// getattr for optional attributes: nullopt-like empty Ref when missing (AttributeError cleared).
Result<Ref> getattr_opt(PyObject* obj, const char* name);
Result<Ref> call(PyObject* callable, std::span<PyObject* const> args = {}, PyObject* kwargs = nullptr);
Result<Ref> call_method(PyObject* obj, const char* name, std::span<PyObject* const> args = {},
                        PyObject* kwargs = nullptr);

Ref str(std::string_view text);  // aborts only on memory exhaustion
Ref integer(long long value);
Ref floating(double value);
Ref boolean(bool value);
Ref none();
Result<Ref> list_of_str(std::span<const std::string> items);

// Conversions from Python values.
Result<std::string> to_string(PyObject* obj);          // must be str
// The UTF-8 text of a str object. Code points UTF-8 cannot carry (lone surrogates, as a bytes path
// decoded with surrogateescape holds) are written as backslash escapes, the text Python's
// "backslashreplace" handler gives: workers write their lines the same way, so both paths show one text.
Result<std::string> utf8_text(PyObject* str);
Result<long long> to_int(PyObject* obj);               // must be int
Result<double> to_float(PyObject* obj);                // int or float
Result<bool> to_bool(PyObject* obj);                   // truthiness
Result<std::vector<std::string>> to_string_list(PyObject* obj);  // any iterable of str
std::string repr(PyObject* obj);                       // never fails; "<unrepresentable>" on error
std::string display(PyObject* obj);                    // str(obj), never fails

// Holds the interpreter lock for a scope, from any thread.
class Gil {
public:
    Gil() noexcept;
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

// Whether the calling thread has an interpreter attached, and so holds its lock. Not
// `PyGILState_Check`: once any sub-interpreter exists, that answers yes on every thread.
inline bool lock_held() noexcept { return Py_IsInitialized() && PyThreadState_GetUnchecked() != nullptr; }

// Releases the interpreter lock for a scope; the calling thread must hold it.
class Unlocked {
public:
    Unlocked() noexcept;
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace vornale::py
