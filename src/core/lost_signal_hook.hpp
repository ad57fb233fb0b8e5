// An unraisable-exception hook for an exception a Python signal handler raises on purpose (a test's
// time-out). A signal handler runs wherever the interpreter checks for signals, a `__del__`, a weakref
// callback or a generator's `finally` closed by the collector among them; an exception raised there
// cannot propagate, is only printed, and the code it was to stop runs on. This hook takes such an
// exception instead and has the signal's handler called once more, right after the finalizer, at the
// next point that can take it.
#pragma once

#include <Python.h>

namespace vornale::interrupt {

// lost_signal_hook(previous, exception_type, signum, handler[, take]): a callable to set as
// `sys.unraisablehook`. An unraisable instance of `exception_type` is taken while `handler` is still
// the Python handler of `signum` (the signal is then raised again from C, where no Python code runs
// before the finalizer returns); anything else goes to `previous`. With `take`, it is asked first
// (no arguments) and the exception is taken only when it answers true: the owner of the handler
// tells its own raises from others and notes that one was lost.
PyObject* lost_signal_hook(PyObject* const* args, Py_ssize_t nargs);

}  // namespace vornale::interrupt
