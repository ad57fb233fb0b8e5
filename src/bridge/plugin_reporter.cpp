/*
 * Forwards run events to reporter objects written in Python and finds those objects on the
 * session. plugin_reporters reads the plugin registry that plugin loading stored on the session,
 * and wrap_plugin_reporters makes one PyPluginReporter for each object in it. Each event takes the
 * interpreter's lock, builds a keyword dict and calls the method of the same name through
 * call_logged, which turns an exception into a warning. The two lookup functions take no lock
 * themselves, so their caller must hold it.
 */
#include "bridge/plugin_reporter.hpp"

#include <Python.h>

#include <string>

#include "bridge/session.hpp"
#include "core/log.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale::bridge {

namespace {

constexpr std::string_view kTarget = "_vornale::reporter::plugin";

// Puts a value into the keyword dict; a failure is dropped and the call goes on without it.
void put(PyObject* kwargs, const char* key, py::Ref value) {
    if (!value || PyDict_SetItemString(kwargs, key, value.get()) != 0) PyErr_Clear();
}

// A fresh keyword dict; none (the error cleared) when the interpreter cannot make one, and the call
// is skipped.
py::Ref new_kwargs() {
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (!kwargs) PyErr_Clear();
    return kwargs;
}

// The method's return value is ignored. `what` is just the event's name for the log line, as in
// "Plugin reporter finish error: ...".
void call_logged(PyObject* object, const char* method, PyObject* kwargs, std::string_view what) {
    auto result = py::call_method(object, method, {}, kwargs);
    if (!result)
        log::warn(kTarget, std::string("Plugin reporter ") + std::string(what) + " error: " +
                               py::values::display_text(result.error()));
}

}  // namespace

PyPluginReporter::~PyPluginReporter() {
    py::Gil gil;
    // The reference is dropped here, while the lock is held. Left to the member's own destructor,
    // it would go after `gil` had been released, and Python objects may not be freed without the
    // lock.
    object_ = py::Ref();
}

void PyPluginReporter::test_started(const TestItem& item) {
    py::Gil gil;
    py::Ref kwargs = new_kwargs();
    if (!kwargs) return;
    put(kwargs.get(), "item", py::str(item.node_id.view()));
    call_logged(object_.get(), "test_started", kwargs.get(), "test_started");
}

// The plugin gets plain values: the node id as text, the outcome kind as text and the duration as
// a float. The parallel context is not forwarded.
void PyPluginReporter::test_completed(const TestItem& item, const TestOutcome& outcome,
                                      const ParallelContext*, DurationMs duration) {
    py::Gil gil;
    py::Ref kwargs = new_kwargs();
    if (!kwargs) return;
    put(kwargs.get(), "item", py::str(item.node_id.view()));
    put(kwargs.get(), "outcome", py::str(to_text(outcome.kind())));
    put(kwargs.get(), "duration_ms", py::floating(duration));
    call_logged(object_.get(), "test_completed", kwargs.get(), "test_completed");
}

// Unlike the other events, a failed argument is not left out: the call is skipped with a warning,
// so the plugin does not see a finish without its error count or interrupted flag.
ExitCode PyPluginReporter::finish(const std::vector<CollectError>& errors, bool interrupted, const report::ReporterSession&) {
    py::Gil gil;
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "collect_errors",
                                        py::integer(static_cast<long long>(errors.size())).get()) != 0 ||
        PyDict_SetItemString(kwargs.get(), "interrupted", py::boolean(interrupted).get()) != 0) {
        log::warn(kTarget, "Plugin reporter finish kwargs error: " + py::values::display_text(py::Error::fetch()));
        return exit_code::kNoOpinion;
    }
    call_logged(object_.get(), "finish", kwargs.get(), "finish");
    return exit_code::kNoOpinion;
}

std::vector<report::ReporterPtr> wrap_plugin_reporters(PyObject* objects) {
    std::vector<report::ReporterPtr> out;
    // A str is a sequence too, and would otherwise be wrapped as one reporter for each character.
    if (!objects || PyUnicode_Check(objects)) return out;
    py::Ref fast = py::Ref::steal(PySequence_Fast(objects, "reporters must be a sequence"));
    if (!fast) {
        PyErr_Clear();
        return out;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    // The item belongs to the sequence, which may be released after this function, so the wrapper
    // is given a reference through Ref::borrow and not Ref::steal.
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(std::make_unique<PyPluginReporter>(py::Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i))));
    return out;
}

std::vector<report::ReporterPtr> plugin_reporters(const FixtureSession& session) {
    if (!session) return {};
    auto registry = py::getattr(session.get(), "_plugin_registry");
    if (!registry) {
        PyErr_Clear();
        return {};
    }
    auto reporters = py::getattr(registry->get(), "reporters");
    if (!reporters) {
        PyErr_Clear();
        return {};
    }
    return wrap_plugin_reporters(reporters->get());
}

}  // namespace vornale::bridge
