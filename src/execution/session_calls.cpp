/*
 * Wraps the method calls the runner makes on a Python session object and turns their results into
 * C++ values. The calls that end a scope or list fixtures return a Python exception as an error
 * value, while draining diagnostics is best effort and yields whatever could be read. All of it
 * uses the Python C API, so the caller must hold the interpreter lock.
 */
#include "execution/session_calls.hpp"

#include "core/py/py.hpp"

namespace vornale::execution {

// Gives "ValueError: bad" for ValueError("bad"). Each half has its own fallback, so a broken
// __str__ still leaves the type name.
std::string display_text(const py::Error& error) {
    std::string name = "Exception";
    if (error.exception) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.exception.get()));
        if (auto q = py::getattr(type, "__qualname__"); q) {
            if (auto s = py::to_string(q->get()); s) name = *s;
        }
    }
    std::string text;
    PyObject* s = error.exception ? PyObject_Str(error.exception.get()) : nullptr;
    if (s) {
        Py_ssize_t n = 0;
        // The buffer belongs to s, so it is copied before the reference is dropped. The result is
        // null for text that UTF-8 can't encode, such as a lone surrogate.
        const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
        if (utf8)
            text.assign(utf8, static_cast<size_t>(n));
        else
            text = "<exception str() failed>";
        Py_DECREF(s);
    } else {
        text = "<exception str() failed>";
    }
    // A failed str() or encoding leaves an exception pending, which would otherwise surface in a
    // later, unrelated call.
    PyErr_Clear();
    return name + ": " + text;
}

namespace {

// The flag tells a call without arguments from one whose argument is an empty string. The method's
// return value is discarded.
py::Result<void> call_void(PyObject* session, const char* method, std::string_view arg, bool with_arg) {
    py::Result<py::Ref> r;
    if (with_arg) {
        py::Ref a = py::str(arg);
        // The array only borrows the pointer, so the string object must live until the call
        // returns.
        PyObject* args[] = {a.get()};
        r = py::call_method(session, method, args);
    } else {
        r = py::call_method(session, method);
    }
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

py::Result<void> end_module(PyObject* s, std::string_view p) { return call_void(s, "end_module", p, true); }
py::Result<void> end_package(PyObject* s, std::string_view d) { return call_void(s, "end_package", d, true); }
py::Result<void> end_task(PyObject* s) { return call_void(s, "end_task", {}, false); }
py::Result<void> end_process(PyObject* s) { return call_void(s, "end_process", {}, false); }

py::Result<std::vector<std::string>> shared_fixture_names(PyObject* session) {
    auto r = py::call_method(session, "shared_fixture_names");
    if (!r) return std::unexpected(r.error());
    return py::to_string_list(r->get());
}

py::Result<std::vector<std::string>> process_lifetime_fixture_names(PyObject* session) {
    auto r = py::call_method(session, "process_lifetime_fixture_names");
    if (!r) return std::unexpected(r.error());
    return py::to_string_list(r->get());
}

py::Result<std::vector<std::vector<std::string>>> shared_fixture_groups(PyObject* session) {
    auto r = py::call_method(session, "shared_fixture_groups");
    if (!r) return std::unexpected(r.error());
    auto iter = py::check(PyObject_GetIter(r->get()));
    if (!iter) return std::unexpected(iter.error());
    std::vector<std::vector<std::string>> out;
    while (PyObject* raw = PyIter_Next(iter->get())) {
        // PyIter_Next hands over a new reference; owning it here releases it on the early return
        // too.
        py::Ref group = py::Ref::steal(raw);
        auto names = py::to_string_list(group.get());
        if (!names) return std::unexpected(names.error());
        out.push_back(std::move(*names));
    }
    // PyIter_Next returns null both at the end and on an error, and only this check tells them
    // apart.
    if (PyErr_Occurred()) return std::unexpected(py::Error::fetch());
    return out;
}

std::vector<DiagnosticEntry> drain_session_diagnostics(PyObject* session) {
    std::vector<DiagnosticEntry> out;
    if (!session) return out;
    auto list = py::getattr_opt(session, "diagnostics");
    if (!list || !list->get()) {
        PyErr_Clear();
        return out;
    }
    PyObject* seq = list->get();
    Py_ssize_t n = PySequence_Size(seq);
    // Covers an empty list as well as the -1 that a failed size call returns with an exception
    // set.
    if (n <= 0) {
        PyErr_Clear();
        return out;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto item = py::check(PySequence_GetItem(seq, i));
        // One unreadable entry is skipped without losing the others.
        if (!item) continue;
        // A missing or unconvertible attribute becomes an empty string, so the entry is still
        // reported.
        auto text = [&](const char* name) -> std::string {
            auto v = py::getattr_opt(item->get(), name);
            if (!v || !v->get()) return {};
            auto s = py::to_string(v->get());
            return s ? *s : std::string();
        };
        // Stays 0 when the number is absent, not an integer, or not positive.
        std::uint64_t line = 0;
        if (auto v = py::getattr_opt(item->get(), "lineno"); v && v->get()) {
            auto n2 = py::to_int(v->get());
            if (n2 && *n2 > 0) line = static_cast<std::uint64_t>(*n2);
        }
        out.push_back(DiagnosticEntry::from_wire(text("severity"), text("context"), text("message"), text("file"),
                                                 static_cast<std::uint32_t>(line)));
    }
    // Emptying the list after reading keeps the next drain from returning the same entries.
    if (auto cleared = py::call_method(seq, "clear"); !cleared) {
        // A list that cannot be cleared would be reported again; leave it as read.
    }
    PyErr_Clear();
    return out;
}

}  // namespace vornale::execution
