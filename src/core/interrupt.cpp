#include "core/interrupt.hpp"

#include <Python.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "core/console.hpp"

namespace vornale::interrupt {

namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_presses{0};
std::atomic<bool> g_requested{false};
std::atomic<bool> g_interrupt_workers{false};
std::atomic<int> g_tests{0};
// The handler's KeyboardInterrupt landed where Python cannot raise it (a weakref callback, a
// `__del__`): the handler is called once more, by the signal it came from, to raise it again.
std::atomic<bool> g_lost{false};
std::atomic<int> g_raised_by{SIGINT};

// What a live guard installed, per signal of kSignals: the Python handler it replaced (a strong
// reference; null where the guard left the signal alone) and the C-level action Python set for the
// run's handler, to find out whether a test changed it behind Python's back.
struct Installed {
    PyObject* previous = nullptr;
    struct sigaction action {};
    PyObject* number = nullptr;  // the signal's number as a Python int, the argument of every look-up
};
std::array<Installed, kSignals.size()> g_installed;
PyObject* g_handler = nullptr;     // the run's handler (strong reference) while a guard lives
PyObject* g_getsignal = nullptr;   // _signal.getsignal and _signal.signal, looked up once per guard
PyObject* g_setsignal = nullptr;
// The signals of kSignals the guard installed its handler for that this thread had not blocked
// when it did: unblocked again after the code that blocked them (the thread's mask is the code's).
sigset_t g_unblock;
bool g_any_unblock = false;
PyObject* g_unraisable = nullptr;           // the run's sys.unraisablehook (strong) while a guard lives
PyObject* g_previous_unraisable = nullptr;  // the hook it replaced (strong)

std::string_view signal_name(int signum) {
    switch (signum) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "Ctrl-C";
    }
}

[[noreturn]] void end_at_once(int signum) {
    console::print_err("\ninterrupted again — stopping at once\n");
    std::fflush(nullptr);
    // Dying of the signal tells the shell (and any parent) what happened.
    std::signal(signum, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signum);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signum);
    ::_exit(128 + signum);
}

PyObject* on_signal(PyObject*, PyObject* args) {
    int signum = SIGINT;
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) {
        long value = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        else signum = static_cast<int>(value);
    }
    if (g_lost.exchange(false)) {
        // Not another press: the interrupt raised before, again, while project code still runs.
        if (g_tests.load() > 0) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (g_presses.fetch_add(1) >= 1) end_at_once(signum);
    if (signum != SIGINT) g_interrupt_workers = true;
    if (!g_requested.exchange(true)) {
        std::string line = signum == SIGINT ? std::string("\ninterrupted") : "\n" + std::string(signal_name(signum)) + " received";
        line += " — stopping after the running test and the teardowns (Ctrl-C again to stop at once)\n";
        console::print_err(line);
    }
    if (g_tests.load() > 0) {
        g_raised_by = signum;
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_handler_def{"_vornale_stop_signal", on_signal, METH_VARARGS, nullptr};

// The handler runs wherever the interpreter checks for signals, a weakref callback among them (the
// import system has some): a KeyboardInterrupt raised there is only printed, as a traceback, and
// the import or test it was to interrupt runs on. Once the run is stopping, such an interrupt is
// not shown but raised again at the next point that can take it. Anything else goes to the hook
// the guard replaced.
PyObject* on_unraisable(PyObject*, PyObject* unraisable) {
    PyObject* value = PyObject_GetAttrString(unraisable, "exc_value");
    if (!value) PyErr_Clear();
    const bool interrupt = value && PyErr_GivenExceptionMatches(value, PyExc_KeyboardInterrupt);
    Py_XDECREF(value);
    if (interrupt && g_requested.load()) {
        // Only while the signal is still the run's: code that took it over gets no call of ours.
        const int signum = g_raised_by.load();
        PyObject* current = g_getsignal ? PyObject_CallFunction(g_getsignal, "i", signum) : nullptr;
        if (!current) PyErr_Clear();
        if (current && current == g_handler) {
            g_lost = true;
            if (PyErr_SetInterruptEx(signum) != 0) g_lost = false;
        }
        Py_XDECREF(current);
        Py_RETURN_NONE;
    }
    if (!g_previous_unraisable) Py_RETURN_NONE;
    return PyObject_CallOneArg(g_previous_unraisable, unraisable);
}

PyMethodDef g_unraisable_def{"_vornale_unraisable", on_unraisable, METH_O, nullptr};

void hook_unraisable() {
    PyObject* previous = PySys_GetObject("unraisablehook");  // borrowed
    g_unraisable = PyCFunction_New(&g_unraisable_def, nullptr);
    if (!g_unraisable || !previous) {
        PyErr_Clear();
        Py_CLEAR(g_unraisable);
        return;
    }
    g_previous_unraisable = Py_NewRef(previous);
    if (PySys_SetObject("unraisablehook", g_unraisable) != 0) {
        PyErr_Clear();
        Py_CLEAR(g_unraisable);
        Py_CLEAR(g_previous_unraisable);
    }
}

// Puts the replaced hook back, unless code that ran since put in one of its own.
void unhook_unraisable() {
    if (g_unraisable && PySys_GetObject("unraisablehook") == g_unraisable &&
        PySys_SetObject("unraisablehook", g_previous_unraisable) != 0)
        PyErr_Clear();
    Py_CLEAR(g_unraisable);
    Py_CLEAR(g_previous_unraisable);
}

// _signal.signal(signum, handler); answers the handler it replaced, or null (error cleared).
PyObject* set_handler(int signum, PyObject* handler) {
    if (!g_setsignal) return nullptr;
    PyObject* previous = PyObject_CallFunction(g_setsignal, "iO", signum, handler);
    if (!previous) PyErr_Clear();  // not the main thread, or no signal support
    return previous;
}

bool is_ignored(PyObject* handler) {
    // `_signal` keeps SIG_IGN as the plain number 1.
    if (!handler || !PyLong_Check(handler)) return false;
    long value = PyLong_AsLong(handler);
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return value == reinterpret_cast<long>(SIG_IGN);
}

void drop_lookups() {
    Py_CLEAR(g_getsignal);
    Py_CLEAR(g_setsignal);
    Py_CLEAR(g_handler);
}

// Puts the run's handlers back where the code that just ran replaced or ignored them, at the
// Python level and at the C level (code calling sigaction itself), and unblocks them where it
// blocked them: a signal blocked here would wait, unseen, until the process ends, and a run asked to
// stop would report success.
void reinstate() {
    if (!g_handler || !g_getsignal) return;
    PyObject* pending = PyErr_GetRaisedException();
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        Installed& slot = g_installed[i];
        if (!slot.previous) continue;
        const int signum = kSignals[i];
        // After every test: the call made without building its arguments each time.
        PyObject* current = PyObject_Vectorcall(g_getsignal, &slot.number, 1, nullptr);
        if (!current) PyErr_Clear();
        if (current != g_handler) {
            Py_XDECREF(set_handler(signum, g_handler));
        } else {
            struct sigaction now {};
            if (::sigaction(signum, nullptr, &now) == 0 && now.sa_handler != slot.action.sa_handler)
                ::sigaction(signum, &slot.action, nullptr);
        }
        Py_XDECREF(current);
    }
    // After the handlers: a signal that waited meets the run's handler, which, outside a test, only
    // asks the run to stop.
    if (g_any_unblock) ::pthread_sigmask(SIG_UNBLOCK, &g_unblock, nullptr);
    PyErr_SetRaisedException(pending);
}

}  // namespace

Guard::Guard(bool handle_sigint) {
    g_presses = 0;
    g_requested = false;
    g_interrupt_workers = false;
    g_tests = 0;
    g_lost = false;
    sigemptyset(&g_unblock);
    g_any_unblock = false;
    sigset_t blocked;
    sigemptyset(&blocked);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    PyObject* module = PyImport_ImportModule("_signal");
    if (!module) {
        PyErr_Clear();
        return;
    }
    g_getsignal = PyObject_GetAttrString(module, "getsignal");
    g_setsignal = PyObject_GetAttrString(module, "signal");
    Py_DECREF(module);
    g_handler = PyCFunction_New(&g_handler_def, nullptr);
    if (!g_getsignal || !g_setsignal || !g_handler) {
        PyErr_Clear();
        drop_lookups();
        return;
    }
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        const int signum = kSignals[i];
        if (signum == SIGINT && !handle_sigint) continue;
        PyObject* before = PyObject_CallFunction(g_getsignal, "i", signum);
        if (!before) {
            PyErr_Clear();
            continue;
        }
        if (is_ignored(before)) {
            Py_DECREF(before);
            continue;
        }
        Py_DECREF(before);
        PyObject* number = PyLong_FromLong(signum);
        if (!number) {
            PyErr_Clear();
            continue;
        }
        PyObject* previous = set_handler(signum, g_handler);
        if (!previous) {
            Py_DECREF(number);
            continue;
        }
        g_installed[i].previous = previous;
        g_installed[i].number = number;
        ::sigaction(signum, nullptr, &g_installed[i].action);
        if (sigismember(&blocked, signum) != 1) {
            sigaddset(&g_unblock, signum);
            g_any_unblock = true;
        }
    }
    hook_unraisable();
}

Guard::~Guard() {
    g_any_unblock = false;
    PyObject* pending = PyErr_GetRaisedException();
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        Installed& slot = g_installed[i];
        if (!slot.previous) continue;
        Py_XDECREF(set_handler(kSignals[i], slot.previous));
        Py_CLEAR(slot.previous);
        Py_CLEAR(slot.number);
    }
    unhook_unraisable();
    drop_lookups();
    PyErr_SetRaisedException(pending);
}

TestScope::TestScope() noexcept { ++g_tests; }
TestScope::~TestScope() {
    if (--g_tests == 0) reinstate();
}

bool requested() noexcept { return g_requested.load(); }
void request() noexcept { g_requested = true; }
bool interrupt_workers() noexcept { return g_interrupt_workers.load(); }

bool poll() noexcept {
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    return g_requested.load();
}

}  // namespace vornale::interrupt
