// The one reporter execution talks to: keeps the run's statistics and fans every event out to its
// children (terminal reporter, file reporters, plugin reporters) in order.
#pragma once

#include <vector>

#include "report/session.hpp"
#include "report/traits.hpp"

namespace vornale::report {

class CompositeReporter final : public Reporter {
public:
    CompositeReporter(std::vector<ReporterPtr> children, std::uint64_t strict_suite_count)
        : reporters_(std::move(children)), strict_suite_count_(strict_suite_count) {}

    void test_started(const TestItem& item) override;
    void test_not_run(const TestItem& item) override;
    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    // The caller's session is not used: the children see the composite's own.
    ExitCode finish(const std::vector<CollectError>& errors, bool interrupted, const ReporterSession& session) override;
    void record_teardown_warning(std::string_view name, std::string_view message) override;
    void record_retries(const TestItem& item, std::uint64_t attempts) override;
    void record_diagnostics(std::vector<DiagnosticEntry> entries) override;
    void set_fixture_cache_stats(std::uint64_t hits, std::uint64_t misses,
                                 std::vector<FixtureCacheEntry> breakdown) override;
    void set_fixture_timings(std::vector<FixtureTimingEntry> timings) override;

    const ReporterSession& session() const { return session_; }
    const std::vector<ReporterPtr>& children() const { return reporters_; }

private:
    std::vector<ReporterPtr> reporters_;
    ReporterSession session_;
    std::uint64_t strict_suite_count_ = 0;
};

}  // namespace vornale::report
