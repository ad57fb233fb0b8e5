/*
 * Runs the failed tests of an executed pipeline again, then closes the run: records its figures in
 * the timing cache, finishes the reports and yields the exit status. Both steps need the Executed
 * phase and share its results; retry replaces the timings there and leaves the phase unchanged, so
 * finalize accepts the pipeline whether or not anything was retried.
 */
#include "bridge/fixture_stats.hpp"
#include "core/interrupt.hpp"
#include "execution/inprocess.hpp"
#include "execution/retry.hpp"
#include "pipeline/guard.hpp"
#include "report/session.hpp"

namespace vornale::pipeline {

StepResult retry(Pipeline&& p) {
    if (!in_phase<phase::Executed>(p)) return std::unexpected(unreachable("retry called outside Executed phase"));
    auto& executed = std::get<phase::Executed>(p.phase);
    const auto& config = p.shared.config;
    if (config.retries == 0 || executed.results.interrupted || interrupt::requested()) return Transition(std::move(p));
    auto failed = execution::identify_failed_items(executed.items, executed.results.timings,
                                                 executed.results.not_retried);
    if (failed.empty()) return Transition(std::move(p));
    execution::RetryContext context{config.timeout,     std::string(config::to_text(config.keep_tmp)),
                                    config.show_locals, config.show_internals,
                                    &executed.session,  config.retries,
                                    config.retries_delay};
    auto [flaky, retry_timings] = execution::run_retries(context, failed, *executed.results.reporter);
    // The run's timings are moved in and the merged ones take their place, so the cache update in
    // finalize works from the outcome after the retries.
    executed.results.timings =
        execution::merge_flaky_timings(std::move(executed.results.timings), flaky, std::move(retry_timings));
    // Fixtures the retries built are torn down like those of the run.
    if (executed.session) {
        auto* reporter = executed.results.reporter.get();
        // Each teardown runs as an argument of its report call, so the order of these two lines is
        // the order of the teardowns: end_task first, then end_process.
        execution::report_teardown_result(executed.session, *reporter, "end_task", executed.session.end_task());
        execution::report_teardown_result(executed.session, *reporter, "end_process", executed.session.end_process());
    }
    return Transition(std::move(p));
}

std::expected<ExitCode, InternalError> finalize(Pipeline&& p) {
    if (!in_phase<phase::Executed>(p)) return std::unexpected(unreachable("finalize called outside Executed phase"));
    auto& executed = std::get<phase::Executed>(p.phase);
    auto& reporter = *executed.results.reporter;
    PyObject* session = executed.session.get();
    if (session) bridge::fixture_stats::pass_fixture_timings(reporter, session);
    auto& cache = p.shared.cache.get();
    cache.merge_timings(executed.results.timings, p.shared.config.features.cache_max_age, true);
    cache.drop_stale_modules(executed.results.timings);
    if (executed.results.worker_start_ms) cache.record_worker_start(*executed.results.worker_start_ms);
    if (executed.results.worker_start_at_most_ms) cache.record_worker_start_at_most(*executed.results.worker_start_at_most_ms);
    if (executed.results.automatic_workers) cache.record_automatic_workers(*executed.results.automatic_workers);
    cache.record_costs(executed.results.costs);
    if (executed.results.measured_workers) {
        const auto& r = executed.results;
        // True only when there is no measured start time but an upper limit for it. With no
        // measurement and a limit of 400, the call below gets 400 and true; with a measured 300 it
        // gets 300 and false, whatever the limit; with neither it gets an empty value and false.
        const bool bound = !r.worker_start_ms && r.worker_start_at_most_ms;
        cache.record_count_costs(*r.measured_workers, bound ? r.worker_start_at_most_ms : r.worker_start_ms, bound,
                                 r.costs.worker_test_ms);
    }
    // Nothing reads the cache after this: it is written while the reports are finished and the run's
    // objects freed, and the run waits for it before it returns.
    execution::TestCache::save_in_background(std::move(cache), p.shared.rootdir);
    if (session) bridge::fixture_stats::pass_cache_stats(reporter, session);
    report::ReporterSession empty;
    // A Ctrl-C stops the run early wherever it came, even after the last test.
    ExitCode status = reporter.finish({}, executed.results.interrupted || interrupt::requested(), empty);
    // Destroys the object that `reporter` refers to, so finish has to come first and the reference
    // must not be used after this.
    executed.results.reporter.reset();
    return status_of(status);
}

}  // namespace vornale::pipeline
