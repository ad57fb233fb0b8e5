// A reporter written in Python by a plugin: three events forwarded as method calls with keyword
// arguments. A Python error never disturbs the run; it becomes a warn log event.
#pragma once

#include <vector>

#include "core/py/ref.hpp"
#include "report/traits.hpp"

namespace vornale::bridge {

class FixtureSession;

class PyPluginReporter final : public report::Reporter {
public:
    explicit PyPluginReporter(py::Ref object) : object_(std::move(object)) {}
    ~PyPluginReporter() override;

    void test_started(const TestItem& item) override;
    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    // Always 255: a plugin has no say in the exit status.
    ExitCode finish(const std::vector<CollectError>& errors, bool interrupted, const report::ReporterSession& session) override;

private:
    py::Ref object_;
};

// Wraps each Python reporter object, in order, for make_reporter. `objects` is the plugin
// registry's `reporters` sequence; when it cannot be read the list is empty and the error dropped.
std::vector<report::ReporterPtr> wrap_plugin_reporters(PyObject* objects);

// The reporters of the session's plugin registry, wrapped; none when the session has no registry
// or it cannot be read (the error dropped).
std::vector<report::ReporterPtr> plugin_reporters(const FixtureSession& session);

}  // namespace vornale::bridge
