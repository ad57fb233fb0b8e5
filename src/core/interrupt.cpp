#include "core/interrupt.hpp"

#include <Python.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "core/console.hpp"

namespace vornale::interrupt {

namespace {

std::atomic<int> g_presses{0};
std::atomic<bool> g_requested{false};
std::atomic<int> g_tests{0};

[[noreturn]] void end_at_once() {
    console::write_err("\ninterrupted again — stopping at once\n");
    std::fflush(nullptr);
    // Dying of SIGINT tells the shell (and any parent) what happened.
    std::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
    ::_exit(130);
}

PyObject* on_sigint(PyObject*, PyObject*) {
    if (g_presses.fetch_add(1) >= 1) end_at_once();
    if (!g_requested.exchange(true))
        console::write_err("\ninterrupted — stopping after the running test and the teardowns (Ctrl-C again to stop at once)\n");
    if (g_tests.load() > 0) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_handler_def{"_vornale_sigint", on_sigint, METH_VARARGS, nullptr};

// signal.signal(SIGINT, handler); answers the handler it replaced, or null (error cleared). The C
// module under `signal` does it without the enum classes `signal` builds when first imported.
PyObject* set_handler(PyObject* handler) {
    PyObject* module = PyImport_ImportModule("_signal");
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* previous = PyObject_CallMethod(module, "getsignal", "i", SIGINT);
    PyObject* set = previous ? PyObject_CallMethod(module, "signal", "iO", SIGINT, handler) : nullptr;
    Py_DECREF(module);
    if (!set) {
        PyErr_Clear();  // not the main thread, or no signal support: the run keeps Python's handler
        Py_XDECREF(previous);
        return nullptr;
    }
    Py_DECREF(set);
    return previous;
}

}  // namespace

Guard::Guard(bool handle_sigint) {
    g_presses = 0;
    g_requested = false;
    g_tests = 0;
    if (!handle_sigint) return;
    PyObject* handler = PyCFunction_New(&g_handler_def, nullptr);
    if (!handler) {
        PyErr_Clear();
        return;
    }
    previous_ = set_handler(handler);
    Py_DECREF(handler);
}

Guard::~Guard() {
    if (!previous_) return;
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* mine = set_handler(static_cast<PyObject*>(previous_));
    Py_XDECREF(mine);
    Py_DECREF(static_cast<PyObject*>(previous_));
    PyErr_SetRaisedException(pending);
}

TestScope::TestScope() noexcept { ++g_tests; }
TestScope::~TestScope() { --g_tests; }

bool requested() noexcept { return g_requested.load(); }
void request() noexcept { g_requested = true; }

bool poll() noexcept {
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    return g_requested.load();
}

}  // namespace vornale::interrupt
