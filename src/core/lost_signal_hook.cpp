#include "core/lost_signal_hook.hpp"

namespace vornale::interrupt {

namespace {

// The hook's own state is the tuple (previous, exception_type, signum, handler, take) it is bound to;
// `take` is None when every such exception is taken.
PyObject* on_unraisable(PyObject* bound, PyObject* unraisable) {
    PyObject* previous = PyTuple_GET_ITEM(bound, 0);
    PyObject* exception_type = PyTuple_GET_ITEM(bound, 1);
    PyObject* signum = PyTuple_GET_ITEM(bound, 2);
    PyObject* handler = PyTuple_GET_ITEM(bound, 3);
    PyObject* take = PyTuple_GET_ITEM(bound, 4);
    PyObject* value = PyObject_GetAttrString(unraisable, "exc_value");
    if (!value) PyErr_Clear();
    const bool ours = value && PyObject_IsInstance(value, exception_type) == 1;
    Py_XDECREF(value);
    PyErr_Clear();
    if (ours) {
        // Only while the handler is still the one that raised it: code that took the signal over
        // must not be called for it.
        PyObject* module = PyImport_ImportModule("_signal");
        PyObject* current = module ? PyObject_CallMethod(module, "getsignal", "O", signum) : nullptr;
        Py_XDECREF(module);
        if (!current) PyErr_Clear();
        bool still_ours = current == handler;
        Py_XDECREF(current);
        if (still_ours && take != Py_None) {
            // The owner's word: its handler raised this one, and wants it raised again.
            PyObject* answer = PyObject_CallNoArgs(take);
            still_ours = answer && PyObject_IsTrue(answer) == 1;
            Py_XDECREF(answer);
            PyErr_Clear();
        }
        if (still_ours) {
            const long number = PyLong_AsLong(signum);
            if (!(number == -1 && PyErr_Occurred()) && PyErr_SetInterruptEx(static_cast<int>(number)) == 0)
                Py_RETURN_NONE;
            PyErr_Clear();
        }
    }
    return PyObject_CallOneArg(previous, unraisable);
}

PyMethodDef g_hook_def{"_vornale_lost_signal_hook", on_unraisable, METH_O, nullptr};

}  // namespace

PyObject* lost_signal_hook(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4 && nargs != 5) {
        PyErr_Format(PyExc_TypeError, "lost_signal_hook() takes 4 or 5 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* take = nargs == 5 ? args[4] : Py_None;
    if (!PyCallable_Check(args[0]) || !PyType_Check(args[1]) || !PyLong_Check(args[2]) ||
        (take != Py_None && !PyCallable_Check(take))) {
        PyErr_SetString(PyExc_TypeError,
                        "lost_signal_hook() takes the previous hook, an exception type, a signal number, the handler "
                        "and an optional callable");
        return nullptr;
    }
    PyObject* bound = PyTuple_Pack(5, args[0], args[1], args[2], args[3], take);
    if (!bound) return nullptr;
    PyObject* hook = PyCFunction_New(&g_hook_def, bound);
    Py_DECREF(bound);
    return hook;
}

}  // namespace vornale::interrupt
