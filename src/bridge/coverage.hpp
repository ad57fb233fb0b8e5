// The Python-side coverage provider around a run.
#pragma once

#include <string_view>

#include "core/py/error.hpp"
#include "core/py/ref.hpp"

namespace vornale::bridge {

// Starts the provider for the project in `rootdir` (whose coverage.py settings it follows); the
// handle is released without a report when the run stops early.
py::Result<py::Ref> start_coverage(std::string_view rootdir);
// Stops the provider and writes its report; true when the total is under the project's
// `fail_under`, which fails the run.
py::Result<bool> stop_and_report_coverage(const py::Ref& provider, std::string_view report_kind);
// Stops the provider without a report (after an early stop); errors are dropped.
void stop_coverage(const py::Ref& provider);

}  // namespace vornale::bridge
