// Run-wide statistics kept by the composite reporter and handed to every reporter's finish.
#pragma once

#include <string_view>

#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "report/stats.hpp"

namespace vornale::report {

struct ReporterSession : RunStats {
    void record_outcome(const TestItem& item, const TestOutcome& outcome, DurationMs duration);
    void record_teardown_warning(std::string_view name, std::string_view message);
};

}  // namespace vornale::report
