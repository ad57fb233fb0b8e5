#include "bridge/collector_pause.hpp"

#include <Python.h>

#include "core/py/py.hpp"

namespace vornale::bridge {

namespace {

// How many middle-generation collections a full one waits for while deferred: more than a run makes.
constexpr long kDeferredOldest = 1L << 30;

struct Read {
    long young;
    long middle;
    long oldest;
};

std::optional<Read> read_thresholds(PyObject* gc) {
    auto got = py::call_method(gc, "get_threshold");
    if (!got) return std::nullopt;
    long values[3] = {0, 0, 0};
    if (!PyTuple_Check(got->get()) || PyTuple_GET_SIZE(got->get()) != 3) return std::nullopt;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        values[i] = PyLong_AsLong(PyTuple_GET_ITEM(got->get(), i));
        if (values[i] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
    }
    return Read{values[0], values[1], values[2]};
}

bool set_thresholds(PyObject* gc, long young, long middle, long oldest) {
    py::Ref a = py::integer(young), b = py::integer(middle), c = py::integer(oldest);
    PyObject* args[] = {a.get(), b.get(), c.get()};
    return py::call_method(gc, "set_threshold", args).has_value();
}

}  // namespace

FullCollectionsDeferred::FullCollectionsDeferred() {
    auto gc = py::import("gc");
    if (!gc) return;
    auto read = read_thresholds(gc->get());
    // A young threshold of 0 means the collector is off: nothing to defer.
    if (!read || read->young == 0 || read->oldest >= kDeferredOldest) return;
    if (!set_thresholds(gc->get(), read->young, read->middle, kDeferredOldest)) return;
    found_ = Thresholds{read->young, read->middle, read->oldest};
    set_ = Thresholds{read->young, read->middle, kDeferredOldest};
}

FullCollectionsDeferred::~FullCollectionsDeferred() {
    if (!found_) return;
    // The destructor may run with an exception pending (an interrupted import): it is kept aside.
    PyObject* pending = PyErr_GetRaisedException();
    if (auto gc = py::import("gc")) {
        auto now = read_thresholds(gc->get());
        if (now && now->young == set_.young && now->middle == set_.middle && now->oldest == set_.oldest)
            (void)set_thresholds(gc->get(), found_->young, found_->middle, found_->oldest);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace vornale::bridge
