/*
 * Closes an executed run: its timings are merged into the cache and saved, and the reporter's
 * finish supplies the exit code.
 */
#include "core/pipeline/guard.hpp"
#include "report/bridge.hpp"
#include "report/session.hpp"

namespace vornale::pipeline {

StepResult retry(Pipeline&& p) {
    if (!in_phase<phase::Executed>(p)) return std::unexpected(unreachable("retry called outside Executed phase"));
    return Transition(std::move(p));
}

std::expected<ExitCode, InternalError> finalize(Pipeline&& p) {
    if (!in_phase<phase::Executed>(p)) return std::unexpected(unreachable("finalize called outside Executed phase"));
    auto& executed = std::get<phase::Executed>(p.phase);
    auto& reporter = *executed.results.reporter;
    // May be null: both bridge calls are then skipped, while the cache is still saved and the
    // reporter still finished.
    PyObject* session = executed.session.get();
    if (session) report::bridge::pass_fixture_timings(reporter, session);
    auto& cache = p.shared.cache;
    cache.merge_timings(executed.results.timings, p.shared.config.features.cache_max_age);
    cache.record_timing_outcomes(executed.results.timings);
    cache.save(p.shared.rootdir);
    if (session) report::bridge::pass_cache_stats(reporter, session);
    report::ReporterSession empty;
    ExitCode status = reporter.finish({}, executed.results.interrupted, empty);
    // Comes last because `reporter` is a reference to the object held here, and must not be used
    // past this line.
    executed.results.reporter.reset();
    return status_of(status);
}

}  // namespace vornale::pipeline
