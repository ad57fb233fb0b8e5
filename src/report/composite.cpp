/*
 * Passes test events on to the child reporters in list order and keeps the run's statistics in a
 * session of its own. Diagnostics, cache figures and fixture timings go only into that session.
 * The children receive it in finish, so those figures have to be set before finish is called.
 */
#include "report/composite.hpp"

namespace vornale::report {

void CompositeReporter::test_started(const TestItem& item) {
    for (auto& r : reporters_) r->test_started(item);
}

void CompositeReporter::test_not_run(const TestItem& item) {
    for (auto& r : reporters_) r->test_not_run(item);
}

void CompositeReporter::test_completed(const TestItem& item, const TestOutcome& outcome,
                                       const ParallelContext* context, DurationMs duration) {
    session_.record_outcome(item, outcome, duration);
    for (auto& r : reporters_) r->test_completed(item, outcome, context, duration);
}

ExitCode CompositeReporter::finish(const std::vector<CollectError>& errors, bool interrupted, const ReporterSession&) {
    // Added and not assigned, so a second finish would count these violations twice.
    session_.strict_violations += strict_suite_count_;
    ExitCode result = exit_code::kSuccess;
    bool any = false;
    for (auto& r : reporters_) {
        ExitCode answer = r->finish(errors, interrupted, session_);
        if (answer == exit_code::kNoOpinion) continue;
        // The first real answer replaces the default, and after it the highest wins: answers of 1,
        // no opinion and 2 give 2. If no child has an opinion, the result stays kSuccess.
        if (!any || answer > result) result = answer;
        any = true;
    }
    return result;
}

void CompositeReporter::record_teardown_warning(std::string_view name, std::string_view message) {
    session_.record_teardown_warning(name, message);
    for (auto& r : reporters_) r->record_teardown_warning(name, message);
}

void CompositeReporter::record_retries(const TestItem& item, std::uint64_t attempts) {
    for (auto& r : reporters_) r->record_retries(item, attempts);
}

void CompositeReporter::record_diagnostics(std::vector<DiagnosticEntry> entries) {
    // Repeated calls add up here, while the two setters below replace what was stored before.
    for (auto& e : entries) session_.diagnostics.push_back(std::move(e));
}

void CompositeReporter::set_fixture_cache_stats(std::uint64_t hits, std::uint64_t misses,
                                                std::vector<FixtureCacheEntry> breakdown) {
    session_.cache_stats = FixtureCacheStats{std::move(breakdown), hits, misses};
}

void CompositeReporter::set_fixture_timings(std::vector<FixtureTimingEntry> timings) {
    session_.fixture_timings = std::move(timings);
}

}  // namespace vornale::report
