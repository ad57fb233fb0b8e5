// The seam between execution and output. Every reporter implements Reporter; the pipeline and
// execution talk to one composite that fans out to the terminal, file and plugin reporters.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/types/diagnostic.hpp"
#include "core/types/exit.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "report/fixture_stats.hpp"

namespace vornale {
struct ParallelContext;
}

namespace vornale::report {

struct ReporterSession;

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void test_started(const TestItem& /*item*/) {}
    // A test announced as started that did not run after all: its worker stopped first.
    virtual void test_not_run(const TestItem& /*item*/) {}
    virtual void test_completed(const TestItem& item, const TestOutcome& outcome,
                                const ParallelContext* context, DurationMs duration) = 0;
    // 255 (exit_code::kNoOpinion) means no opinion on the exit status.
    virtual ExitCode finish(const std::vector<CollectError>& errors, bool interrupted,
                            const ReporterSession& session) = 0;
    virtual void record_teardown_warning(std::string_view /*name*/, std::string_view /*message*/) {}
    // The test failed again on each of `attempts` retries; its reported failure stands.
    virtual void record_retries(const TestItem& /*item*/, std::uint64_t /*attempts*/) {}
    virtual void record_diagnostics(std::vector<DiagnosticEntry> /*entries*/) {}
    virtual void set_fixture_cache_stats(std::uint64_t /*hits*/, std::uint64_t /*misses*/,
                                         std::vector<FixtureCacheEntry> /*breakdown*/) {}
    virtual void set_fixture_timings(std::vector<FixtureTimingEntry> /*timings*/) {}
};

// The two terminal reporters also print what they held back just before the end sections.
class StandardReporter {
public:
    virtual ~StandardReporter() = default;
    virtual void pre_finish() = 0;
};

using ReporterPtr = std::unique_ptr<Reporter>;

}  // namespace vornale::report
