// Run-wide statistics kept by the composite reporter and handed to every reporter's finish.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types/diagnostic.hpp"
#include "report/fixture_stats.hpp"

namespace vornale::report {

struct ReporterSession {
    std::uint64_t passed = 0, failed = 0, error = 0, skipped = 0, warned = 0, xfailed = 0, xpassed = 0,
                  strict_xpassed = 0, timeout = 0, flaky = 0, strict_violations = 0;
    std::vector<DiagnosticEntry> diagnostics;
    std::vector<FixtureTimingEntry> fixture_timings;
};

}  // namespace vornale::report
