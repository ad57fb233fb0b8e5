// The extension module `_vornale`: start-up and the functions Python can call.
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/assert_rewriter.hpp"
#include "bridge/test_links.hpp"
#include "core/log.hpp"
#include "core/lost_signal_hook.hpp"
#include "core/progress_handle.hpp"
#include "core/py/py.hpp"
#include "core/time/stopped.hpp"
#include "execution/worker_process.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/mod.hpp"

using namespace vornale;

namespace {

// Arguments are bound by CPython's own parser, so a wrong call reads as any built-in's would.
PyObject* py_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"args", nullptr};
    PyObject* arguments = nullptr;
    // "O" accepts an object of any type and leaves the conversion to `argument_list`; the text
    // after the colon is the name CPython puts into its TypeError messages.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run", const_cast<char**>(names), &arguments)) return nullptr;
    auto list = entry::argument_list(arguments);
    if (!list) {
        // The conversion error travels as a C++ value, so it has to become the pending Python
        // exception before null is returned; null with no exception set would surface as a
        // SystemError.
        std::move(list.error()).restore();
        return nullptr;
    }
    auto result = pipeline::run(*list);
    // `self` is the module object here, because `exec_module` binds each function to its module.
    // The failure holds either a Python error from set-up or an internal error.
    if (!result) return entry::raise_run_failure(self, std::move(result.error()));
    return PyLong_FromLong(*result);
}

PyObject* py_rewrite_asserts(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"source", "filename", nullptr};
    PyObject* values[2] = {};
    // "U" accepts only `str` objects and raises TypeError for anything else, bytes included. The
    // pointers stored in `values` are borrowed from the call's arguments and must not be released.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU:rewrite_asserts", const_cast<char**>(names), &values[0],
                                     &values[1]))
        return nullptr;
    auto source = entry::text_argument(values[0]);
    auto filename = entry::text_argument(values[1]);
    // Nothing is restored on this path, unlike the one below: it relies on `text_argument` having
    // already set the Python exception.
    if (!source || !filename) return nullptr;
    auto result = bridge::rewrite_asserts(*source, *filename);
    if (!result) {
        std::move(result.error()).restore();
        return nullptr;
    }
    // `release` hands the owned reference to the caller; returning the bare pointer while the
    // owner still held it would leave Python with a freed object.
    return result->release();
}

// Each call builds a new list, so a caller that changes its copy does not affect the next one.
PyObject* py_builtin_markers(PyObject*, PyObject*) {
    return Py_BuildValue("[ssss]", "skip", "xfail", "timeout", "inprocess");
}

PyObject* py_trace(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"level", "module", "message", nullptr};
    PyObject* values[3] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUU:trace", const_cast<char**>(names), &values[0], &values[1],
                                     &values[2]))
        return nullptr;
    auto level = entry::text_argument(values[0]);
    auto module = entry::text_argument(values[1]);
    auto message = entry::text_argument(values[2]);
    if (!level || !module || !message) return nullptr;
    log::Level lvl = entry::trace_level(*level);
    // The level is tested first, so a disabled trace builds no field list. The event is filed
    // under "_vornale", with the calling Python module kept as a field.
    if (log::enabled(lvl, "_vornale")) log::emit(lvl, "_vornale", *message, {{"python_module", *module}});
    Py_RETURN_NONE;
}

PyObject* py_test_link_runs(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // A fast call delivers a bare array and a count, so the count must be checked before `args[0]`
    // and `args[3]` are read.
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, "test_link_runs() takes 4 arguments (%zd given)", nargs);
        return nullptr;
    }
    if (!PyDict_Check(args[0]) || !PyTuple_Check(args[3])) {
        PyErr_SetString(PyExc_TypeError, "test_link_runs() takes a dict and a tuple of attribute names");
        return nullptr;
    }
    return bridge::test_link_runs(args[0], args[1], args[2], args[3]);
}

PyObject* py_lost_signal_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return interrupt::lost_signal_hook(args, nargs);
}

PyObject* py_keep_parent_death_signal(PyObject*, PyObject* parent) {
    const long pid = PyLong_AsLong(parent);
    // -1 is both a possible integer argument and the error return of `PyLong_AsLong`; only a
    // pending exception tells them apart. An argument of "x" stops here with TypeError, while the
    // integer -1 goes on.
    if (pid == -1 && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(execution::keep_parent_death_signal(static_cast<pid_t>(pid)));
}

// Seconds this process spent stopped so far; the first call starts counting them. A worker asks
// with a true argument: it also counts stops it cannot see begin (SIGSTOP).
PyObject* py_stopped_seconds(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // A missing argument counts as false. `PyObject_IsTrue` answers -1 when the object's own truth
    // test raises, and that exception is passed on by the next line.
    int continues = nargs > 0 ? PyObject_IsTrue(args[0]) : 0;
    if (continues < 0) return nullptr;
    if (continues) stopped::watch_continues();
    else stopped::watch();
    stopped::mark();
    // The duration is converted to fractional seconds, so a total of 1500 ms is returned as 1.5.
    return PyFloat_FromDouble(std::chrono::duration<double>(stopped::total()).count());
}

// Only trace has a docstring; the others carry just their text signature.
PyMethodDef kRun{"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_run)),
                 METH_VARARGS | METH_KEYWORDS, "run(args)\n--\n\n"};
// A function object keeps a pointer to its definition, so these definitions must have static
// storage. The flags must match the handler's real signature, since the casts hide a mismatch from
// the compiler.
PyMethodDef kRewriteAsserts{"rewrite_asserts",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_rewrite_asserts)),
                            METH_VARARGS | METH_KEYWORDS, "rewrite_asserts(source, filename)\n--\n\n"};
PyMethodDef kBuiltinMarkers{"builtin_markers", py_builtin_markers, METH_NOARGS, "builtin_markers()\n--\n\n"};
PyMethodDef kTrace{"trace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_trace)),
                   METH_VARARGS | METH_KEYWORDS,
                   "trace(level, module, message)\n--\n\n"
                   "Emit a tracing event from Python bridge code.\n\n"
                   "Called directly by Python for developer-level traces on the serial path.\n"
                   "Worker subprocesses use LDJSON `{\"type\": \"trace\"}` instead."};

// `METH_FASTCALL` without `METH_KEYWORDS` makes the function positional only.
PyMethodDef kTestLinkRuns{"test_link_runs",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_test_link_runs)), METH_FASTCALL,
                          "test_link_runs(namespace, module_name, answer, telling)\n--\n\n"};

PyMethodDef kStoppedSeconds{"stopped_seconds",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_stopped_seconds)),
                            METH_FASTCALL, "stopped_seconds(continues=False)\n--\n\n"};

PyMethodDef kLostSignalHook{"lost_signal_hook",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_lost_signal_hook)),
                            METH_FASTCALL, "lost_signal_hook(previous, exception_type, signum, handler, take=None)\n--\n\n"};

PyMethodDef kKeepParentDeathSignal{"keep_parent_death_signal", py_keep_parent_death_signal, METH_O,
                                   "keep_parent_death_signal(parent)\n--\n\n"};

// Runs for each module object created, so once per importing interpreter. A return of -1 must
// leave a Python exception set, and the import then fails with it.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    console::progress_handle();
    log::install_subscriber();  // a second installation fails silently
    // Deriving from BaseException keeps an `except Exception` in Python code from swallowing an
    // internal error.
    PyObject* internal_error = PyErr_NewException("_vornale.InternalError", PyExc_BaseException, nullptr);
    // `PyModule_Add` takes over the reference even when it fails, so there is nothing to release
    // on this path.
    if (!internal_error || PyModule_Add(module, "InternalError", internal_error) < 0) return -1;
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return -1;
    py::Ref owned_name = py::Ref::steal(name);
    for (PyMethodDef* def : {&kRun, &kRewriteAsserts, &kBuiltinMarkers, &kTrace, &kTestLinkRuns, &kLostSignalHook,
                            &kKeepParentDeathSignal, &kStoppedSeconds}) {
        // Passing `module` makes it the `self` of every handler, and `name` becomes the function's
        // `__module__`.
        PyObject* fn = PyCFunction_NewEx(def, module, name);
        if (!fn || PyModule_Add(module, def->ml_name, fn) < 0) return -1;
    }
    return 0;
}

// The last two settings promise that the module works with one GIL per interpreter and with none
// at all, so shared mutable state reached from these functions needs its own synchronisation.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The method table is null because `exec_module` adds the functions itself; a new function must be
// added to its loop to become visible.
PyModuleDef kModule{PyModuleDef_HEAD_INIT, "_vornale", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition rather than a finished module: the import system creates the module and
// then runs the exec slot. The symbol must be `PyInit_` followed by the module name, hence the
// double underscore.
PyMODINIT_FUNC PyInit__vornale() { return PyModuleDef_Init(&kModule); }
