#include "bridge/coverage.hpp"

#include <string>

#include "core/py/py.hpp"

namespace vornale::bridge {

py::Result<py::Ref> start_coverage(std::string_view rootdir) {
    auto module = py::import("vornale._bridge._coverage");
    if (!module) return std::unexpected(module.error());
    auto resolve = py::getattr(module->get(), "resolve_provider_standalone");
    if (!resolve) return std::unexpected(resolve.error());
    py::Ref root = py::str(rootdir);
    PyObject* args[] = {root.get()};
    auto provider = py::call(resolve->get(), args);
    if (!provider) return std::unexpected(provider.error());
    if (auto started = py::call_method(provider->get(), "start"); !started) return std::unexpected(started.error());
    return provider;
}

py::Result<bool> stop_and_report_coverage(const py::Ref& provider, std::string_view report_kind) {
    if (auto stopped = py::call_method(provider.get(), "stop"); !stopped) return std::unexpected(stopped.error());
    auto module = py::import("vornale._bridge._coverage");
    if (!module) return std::unexpected(module.error());
    auto format_type = py::getattr(module->get(), "CovReportFormat");
    if (!format_type) return std::unexpected(format_type.error());
    py::Ref text = py::str(report_kind);
    PyObject* args[] = {text.get()};
    auto format = py::call(format_type->get(), args);
    if (!format) return std::unexpected(format.error());
    auto kwargs = py::check(PyDict_New());
    if (!kwargs) return std::unexpected(kwargs.error());
    if (PyDict_SetItemString(kwargs->get(), "fmt", format->get()) != 0) return std::unexpected(py::Error::fetch());
    auto reported = py::call_method(provider.get(), "report", {}, kwargs->get());
    if (!reported) return std::unexpected(reported.error());
    int under = PyObject_IsTrue(reported->get());
    if (under < 0) return std::unexpected(py::Error::fetch());
    return under == 1;
}

void stop_coverage(const py::Ref& provider) {
    if (!provider) return;
    if (auto stopped = py::call_method(provider.get(), "stop"); !stopped) PyErr_Clear();
}

}  // namespace vornale::bridge
