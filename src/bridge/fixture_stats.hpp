// Fixture statistics read from the Python fixture session at the end of a run.
#pragma once

#include <cstdint>
#include <vector>

#include "core/py/error.hpp"
#include "report/fixture_stats.hpp"
#include "report/traits.hpp"

namespace vornale::bridge::fixture_stats {

// session.get_fixture_timings(): a sequence (not a str) of objects with name, total_setup_ms,
// setup_count, total_teardown_ms, teardown_count. Any malformed value fails the whole read.
py::Result<std::vector<report::FixtureTimingEntry>> get_fixture_timings(PyObject* session);

struct CacheStatsRead {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::vector<report::FixtureCacheEntry> breakdown;
};
// session.get_cache_stats(): total_hits, total_misses and breakdown (name, hits, misses).
py::Result<CacheStatsRead> get_cache_stats(PyObject* session);

// The finalize step's use of the two reads: a failed read, an empty timing list and cache figures
// of zero hits and zero misses are dropped without a message; anything else goes to the reporter.
void pass_fixture_timings(report::Reporter& reporter, PyObject* session);
void pass_cache_stats(report::Reporter& reporter, PyObject* session);

}  // namespace vornale::bridge::fixture_stats
