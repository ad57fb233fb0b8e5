/*
 * Wraps CPython calls so that failures travel as `Error` values instead of staying in the
 * interpreter's error indicator. `check` is the hub for calls that return a new reference: null
 * becomes the fetched error, anything else an owning `Ref`. Number and text conversions test their
 * own failure signs and fetch the error themselves. The object helpers need the calling thread to
 * hold the interpreter lock, which `Gil` takes and `Unlocked` gives up for a scope.
 */
#include "core/py/py.hpp"

#include "core/pass_error.hpp"

namespace vornale::py {

void incref(PyObject* o) noexcept { Py_INCREF(o); }
void decref(PyObject* o) noexcept { Py_DECREF(o); }

Error Error::fetch() {
    PyObject* exc = PyErr_GetRaisedException();
    // Keeps the exception non-null even when nothing was pending: a SystemError is set and taken
    // straight back.
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "error requested but none is set");
        exc = PyErr_GetRaisedException();
    }
    return Error{Ref::steal(exc)};
}

// Sets the error and fetches it at once, so the interpreter builds the instance and the indicator
// ends up clear.
static Error make_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return Error::fetch();
}

Error Error::type_error(const std::string& message) { return make_error(PyExc_TypeError, message); }
Error Error::runtime_error(const std::string& message) { return make_error(PyExc_RuntimeError, message); }
Error Error::value_error(const std::string& message) { return make_error(PyExc_ValueError, message); }

// PyErr_SetRaisedException steals the reference, so the `Ref` has to give it up and is empty
// afterwards.
void Error::restore() && { PyErr_SetRaisedException(exception.release()); }

std::string Error::text() const { return display(exception.get()); }

std::string Error::type_name() const {
    if (!exception) return "";
    return Py_TYPE(exception.get())->tp_name;
}

bool Error::is_instance_of(PyObject* type) const {
    return exception && PyObject_IsInstance(exception.get(), type) == 1;
}

Result<Ref> check(PyObject* new_reference) {
    if (!new_reference) return std::unexpected(Error::fetch());
    return Ref::steal(new_reference);
}

Result<Ref> import(const char* module) {
    // Most calls ask for a module that is loaded already (the executor asks for its helpers once
    // per test): taking it from `sys.modules` skips a round trip through `__import__`. A module
    // still being initialised by another thread is waited for, as a real import would.
    Ref name = Ref::steal(PyUnicode_FromString(module));
    if (!name) return std::unexpected(Error::fetch());
    PyObject* loaded = PyImport_GetModule(name.get());
    // None in `sys.modules` marks a blocked module; it falls through to the real import, which
    // raises the matching error.
    if (loaded && loaded != Py_None) return Ref::steal(loaded);
    Py_XDECREF(loaded);
    // A null result means either "not loaded", with nothing pending, or a failed lookup; only the
    // failure returns here.
    if (PyErr_Occurred()) return std::unexpected(Error::fetch());
    return check(PyImport_Import(name.get()));
}

Result<Ref> getattr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

Result<Ref> getattr_opt(PyObject* obj, const char* name) {
    PyObject* out = nullptr;
    if (PyObject_GetOptionalAttrString(obj, name, &out) < 0) return std::unexpected(Error::fetch());
    // A missing attribute leaves `out` null, so the result is a success holding an empty `Ref`:
    // callers must test both layers.
    return Ref::steal(out);
}

Result<Ref> call(PyObject* callable, std::span<PyObject* const> args, PyObject* kwargs) {
    // Without keywords the span is passed as it is; a keyword dict needs PyObject_Call, which
    // takes its arguments as a tuple.
    if (!kwargs) return check(PyObject_Vectorcall(callable, args.data(), args.size(), nullptr));
    auto tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple) return tuple;
    for (size_t i = 0; i < args.size(); ++i) {
        // PyTuple_SET_ITEM steals a reference, while the span only lends its items.
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple->get(), static_cast<Py_ssize_t>(i), args[i]);
    }
    return check(PyObject_Call(callable, tuple->get(), kwargs));
}

Result<Ref> call_method(PyObject* obj, const char* name, std::span<PyObject* const> args,
                        PyObject* kwargs) {
    auto method = getattr(obj, name);
    if (!method) return method;
    return call(method->get(), args, kwargs);
}

Ref str(std::string_view text) {
    // Bytes that are not UTF-8 become lone surrogates instead of an error: 0xFF turns into U+DCFF.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (!s) {
        PyErr_Clear();
        s = PyUnicode_FromString("");
    }
    return Ref::steal(s);
}

Ref integer(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref floating(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

Result<Ref> list_of_str(std::span<const std::string> items) {
    auto list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return list;
    // PyList_SET_ITEM steals, so each new `Ref` releases its reference into the slot.
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), str(items[i]).release());
    return list;
}

Result<std::string> utf8_text(PyObject* str) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(data, static_cast<size_t>(size));
    // Only text that UTF-8 cannot carry gets a second try; another error, such as a MemoryError,
    // is returned.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::unexpected(Error::fetch());
    PyErr_Clear();
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
    if (!bytes) return std::unexpected(Error::fetch());
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Result<std::string> to_string(PyObject* obj) {
    if (!PyUnicode_Check(obj))
        return std::unexpected(Error::type_error(std::string("expected str, got ") + Py_TYPE(obj)->tp_name));
    return utf8_text(obj);
}

Result<long long> to_int(PyObject* obj) {
    if (!PyLong_Check(obj))
        return std::unexpected(Error::type_error(std::string("expected int, got ") + Py_TYPE(obj)->tp_name));
    long long v = PyLong_AsLongLong(obj);
    // -1 is both a valid value and the failure sign, so the indicator decides: the int -1 is
    // returned, while 2**63 gives an OverflowError.
    if (v == -1 && PyErr_Occurred()) return std::unexpected(Error::fetch());
    return v;
}

Result<double> to_float(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return std::unexpected(Error::fetch());
    return v;
}

Result<bool> to_bool(PyObject* obj) {
    int v = PyObject_IsTrue(obj);
    if (v < 0) return std::unexpected(Error::fetch());
    return v == 1;
}

Result<std::vector<std::string>> to_string_list(PyObject* obj) {
    auto iter = check(PyObject_GetIter(obj));
    if (!iter) return pass_error(iter);
    std::vector<std::string> out;
    while (PyObject* item = PyIter_Next(iter->get())) {
        // Owned at once, so that the early return below also drops the item.
        Ref owned = Ref::steal(item);
        auto s = to_string(item);
        if (!s) return pass_error(s);
        out.push_back(std::move(*s));
    }
    // PyIter_Next returns null both at the end and on failure; only a pending error tells them
    // apart.
    if (PyErr_Occurred()) return std::unexpected(Error::fetch());
    return out;
}

// Takes over the reference `s`, null when repr or str raised, and turns a failure into the
// fallback with no error left pending.
static std::string text_of(PyObject* s, const char* fallback) {
    if (!s) {
        PyErr_Clear();
        return fallback;
    }
    Ref owned = Ref::steal(s);
    auto text = utf8_text(s);
    if (!text) return fallback;
    return std::move(*text);
}

std::string repr(PyObject* obj) { return text_of(PyObject_Repr(obj), "<unrepresentable>"); }
// A null object, as an `Error` holds after `restore`, gives an empty text rather than the
// fallback.
std::string display(PyObject* obj) { return obj ? text_of(PyObject_Str(obj), "<unprintable>") : ""; }

// Scopes may nest: the saved state tells the release what to go back to, and it must run on the
// same thread.
Gil::Gil() noexcept : state_(PyGILState_Ensure()) {}
Gil::~Gil() { PyGILState_Release(state_); }

// Until the destructor restores this thread state, the thread must not touch Python objects.
Unlocked::Unlocked() noexcept : saved_(PyEval_SaveThread()) {}
Unlocked::~Unlocked() { PyEval_RestoreThread(saved_); }

}  // namespace vornale::py
