/*
 * Takes a Python coverage provider from start to finish through calls on the Python object. The
 * handle `start_coverage` returns is what the caller later gives to one of the two stopping
 * functions. Python errors come back in the result, except from the silent stop, which has no
 * result to carry them.
 */
#include "bridge/coverage.hpp"

#include <string>

#include "core/pass_error.hpp"
#include "core/py/py.hpp"

namespace vornale::bridge {

py::Result<py::Ref> start_coverage(std::string_view rootdir) {
    auto module = py::import("vornale._bridge._coverage");
    if (!module) return pass_error(module);
    auto resolve = py::getattr(module->get(), "resolve_provider_standalone");
    if (!resolve) return pass_error(resolve);
    py::Ref root = py::str(rootdir);
    PyObject* args[] = {root.get()};
    auto provider = py::call(resolve->get(), args);
    if (!provider) return pass_error(provider);
    // The handle is returned only after `start` succeeded; on failure the reference is dropped
    // here without a call to `stop`.
    if (auto started = py::call_method(provider->get(), "start"); !started) return pass_error(started);
    return provider;
}

py::Result<bool> stop_and_report_coverage(const py::Ref& provider, std::string_view report_kind) {
    // Stopping comes first, so an error in the import or the format look-up below returns with
    // `stop` already called.
    if (auto stopped = py::call_method(provider.get(), "stop"); !stopped) return pass_error(stopped);
    auto module = py::import("vornale._bridge._coverage");
    if (!module) return pass_error(module);
    auto format_type = py::getattr(module->get(), "CovReportFormat");
    if (!format_type) return pass_error(format_type);
    py::Ref text = py::str(report_kind);
    PyObject* args[] = {text.get()};
    auto format = py::call(format_type->get(), args);
    if (!format) return pass_error(format);
    auto kwargs = py::check(PyDict_New());
    if (!kwargs) return pass_error(kwargs);
    if (PyDict_SetItemString(kwargs->get(), "fmt", format->get()) != 0) return std::unexpected(py::Error::fetch());
    auto reported = py::call_method(provider.get(), "report", {}, kwargs->get());
    if (!reported) return pass_error(reported);
    // Any object is accepted by its truth value, so None counts as false. -1 means the truth test
    // itself raised.
    int under = PyObject_IsTrue(reported->get());
    if (under < 0) return std::unexpected(py::Error::fetch());
    return under == 1;
}

void stop_coverage(const py::Ref& provider) {
    if (!provider) return;
    if (auto stopped = py::call_method(provider.get(), "stop"); !stopped) PyErr_Clear();
}

}  // namespace vornale::bridge
