// The run statistics the end-of-run output is computed from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/types/diagnostic.hpp"
#include "core/types/outcome.hpp"
#include "report/fixture_stats.hpp"

namespace vornale::report {

// Counter indexes: the outcome kinds in their order, then strict unexpected passes (counted in
// addition to kXPassed).
namespace stat {
inline constexpr std::size_t kPassed = 0, kFailed = 1, kError = 2, kSkipped = 3, kWarned = 4, kXFailed = 5,
                             kXPassed = 6, kTimeout = 7, kFlaky = 8, kUnknown = 9, kStrictXPassed = 10;
inline constexpr std::size_t kCount = 11;
}  // namespace stat

struct RunStats {
    std::vector<TipLine> tips;
    std::vector<DiagnosticEntry> diagnostics;
    std::vector<TimingEntry> timings;
    std::vector<FixtureTimingEntry> fixture_timings;
    std::optional<FixtureCacheStats> cache_stats;
    std::array<std::uint64_t, stat::kCount> counts{};
    std::uint64_t strict_violations = 0;

    std::uint64_t count(std::size_t index) const { return counts[index]; }

    // One tip per line, filed under the node id's module path ("" without "::").
    void collect_tips(std::string_view node_id, std::span<const LineNo> lines);
    // The n longest tests / fixtures (setup plus teardown), longest first; ties in any order.
    std::vector<TimingEntry> slowest(std::size_t n) const;
    std::vector<FixtureTimingEntry> slowest_fixtures(std::size_t n) const;
};

}  // namespace vornale::report
