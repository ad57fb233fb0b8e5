// Fixture figures reported by the Python session at the end of a run.
#pragma once

#include <cstdint>
#include <string>

namespace vornale::report {

struct FixtureTimingEntry {
    std::string name;
    std::string lifetime;
    double setup_ms = 0;
    double teardown_ms = 0;
    std::uint64_t count = 0;
};

struct FixtureCacheEntry {
    std::string name;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

}  // namespace vornale::report
