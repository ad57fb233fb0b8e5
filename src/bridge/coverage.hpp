// The Python-side coverage provider around a run.
#pragma once

#include <string_view>

#include "core/py/error.hpp"
#include "core/py/ref.hpp"

namespace vornale::bridge {

// Starts the provider; the handle is released without a report when the run stops early.
py::Result<py::Ref> start_coverage();
py::Result<void> stop_and_report_coverage(const py::Ref& provider, std::string_view report_kind);
// Stops the provider without a report (after an early stop); errors are dropped.
void stop_coverage(const py::Ref& provider);

}  // namespace vornale::bridge
