// Doctest coverage: in strict mode with doctest settings, every exported name of the project's
// non-test modules must be documented by a docstring with an examples header and a `>>>` example.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/types/diagnostic.hpp"
#include "core/types/outcome.hpp"

namespace vornale::collect::doctest {

// Never fails: every problem is an entry. Empty when strict mode is off or doctests are not set.
std::vector<DiagnosticEntry> collect_coverage_diagnostics(const std::vector<std::string>& files,
                                                          const config::Config& config);

// Error entries of the coverage codes become collection errors; everything else stays, in order.
std::pair<std::vector<CollectError>, std::vector<DiagnosticEntry>> split_coverage_diagnostics(
    std::vector<DiagnosticEntry> entries);

}  // namespace vornale::collect::doctest
