// Small records of the run statistics: tips, timings and the fixture figures the Python session
// reports at the end of a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types/node_id.hpp"

namespace vornale::report {

// One assert without a message: the module path of its test and its line. Tips of one module share
// its path: a suite of plain asserts has one tip per test.
struct TipLine {
    SharedStr file;
    std::int64_t line = 0;
    friend bool operator==(const TipLine&, const TipLine&) = default;
};

struct TimingEntry {
    NodeId node_id;
    DurationMs duration_ms = 0;
};

// One fixture's totals over the run.
struct FixtureTimingEntry {
    std::string name;
    double total_setup_ms = 0;
    std::uint64_t setup_count = 0;
    double total_teardown_ms = 0;
    std::uint64_t teardown_count = 0;
    friend bool operator==(const FixtureTimingEntry&, const FixtureTimingEntry&) = default;
};

struct FixtureCacheEntry {
    std::string name;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    friend bool operator==(const FixtureCacheEntry&, const FixtureCacheEntry&) = default;
};

struct FixtureCacheStats {
    std::vector<FixtureCacheEntry> breakdown;  // in the order the Python side gave them
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

}  // namespace vornale::report
