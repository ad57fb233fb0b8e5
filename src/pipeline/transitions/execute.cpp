#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "bridge/plugin_reporter.hpp"
#include "core/text/utf8.hpp"
#include "core/threads/pieces.hpp"
#include "core/time/stopped.hpp"
#include "core/types/task_group.hpp"
#include "execution/driver.hpp"
#include "execution/parallel.hpp"
#include "pipeline/guard.hpp"
#include "report/reporter.hpp"
#include "report/session.hpp"

namespace vornale::pipeline {

namespace {

// Items per piece of the walk over them that sizes the report.
constexpr std::size_t kItemsPerPiece = 16 * 1024;

// The figures of the reporter options that depend on what runs.
report::ReporterOpts run_options(const PipelineShared& shared, const phase::Ready& ready) {
    report::ReporterOpts opts = shared.reporter_opts;
    opts.strict_suite_lines = ready.suite_lines;
    opts.collected = ready.items.size() + ready.strict_items.size();
    // The cases of one function count once.
    opts.functions = count_functions(ready.items, ready.strict_items);
    // One walk over the items for both figures, a large suite's in pieces side by side: its items
    // lie far apart in memory, and the walk mostly waits for them.
    const std::size_t all = ready.items.size() + ready.strict_items.size();
    const std::size_t pieces = threads::piece_count(all, kItemsPerPiece, 8);
    std::vector<std::size_t> widest_of(pieces, 0);
    std::vector<std::uint64_t> async_of(pieces, 0);
    threads::run_pieces(pieces, [&](std::size_t k) {
        for (std::size_t i = all * k / pieces; i < all * (k + 1) / pieces; ++i) {
            const bool strict = i >= ready.items.size();
            const TestItem& item = strict ? *ready.strict_items[i - ready.items.size()] : *ready.items[i];
            widest_of[k] = std::max(widest_of[k], text::display_width(item.fn_name.view()));
            if (!strict && item.is_async) ++async_of[k];
        }
    });
    const std::size_t widest = std::ranges::max(widest_of);
    opts.async_count = std::accumulate(async_of.begin(), async_of.end(), std::uint64_t{0});
    opts.name_width = std::clamp<std::uint64_t>(widest, 30, 70);
    return opts;
}

}  // namespace

StepResult execute(Pipeline&& p) {
    if (!in_phase<phase::Ready>(p)) return std::unexpected(unreachable("execute called outside Ready phase"));
    auto& ready = std::get<phase::Ready>(p.phase);
    auto& shared = p.shared;
    // From here on the time-outs, the watchdog and the durations leave out time spent stopped.
    stopped::watch();
    report::ReporterOpts opts = run_options(shared, ready);
    // Timings of tests a collected file no longer holds were already dropped at collection; the
    // tests outside this run's selection keep theirs.
    std::vector<report::ReporterPtr> plugins;
    if (!shared.config.features.plugins.empty()) plugins = bridge::plugin_reporters(ready.session);
    report::ReporterPtr reporter =
        report::make_reporter(std::move(opts), shared.use_tty, shared.report_files(), std::move(plugins));
    if (auto entries = bridge::drain_session_diagnostics(ready.session); !entries.empty())
        reporter->record_diagnostics(std::move(entries));
    if (!shared.diagnostics.empty()) reporter->record_diagnostics(std::exchange(shared.diagnostics, {}));

    auto payloads = execution::WorkerPayloads::make(shared.conftests, shared.fixture_modules,
                                                    shared.config.features.plugins,
                                                    shared.config.features.plugin_settings);
    if (!payloads) {
        std::vector<CollectError> errors{CollectError::message(
            "could not serialize the fixture and plugin data every worker needs: " + payloads.error())};
        report::ReporterSession empty;
        return Transition(status_of(reporter->finish(errors, false, empty)));
    }

    execution::ExecutionContext context;
    context.prescan_estimate_ms = shared.prescan_weight;
    context.prescan_longest_ms = shared.prescan_longest;
    context.prescan_module_ms = &shared.prescan_module_weights;
    context.imports_ms = &shared.collection_imports_ms;
    context.config = &shared.config;
    context.cache = &shared.cache.get();
    context.session = &ready.session;
    context.fixture_modules = &shared.fixture_modules;
    context.payloads = &*payloads;
    context.python = shared.python_executable;
    context.early_workers = &shared.early_workers;
    context.automatic_early_at = shared.automatic_early_at;
    execution::PhaseResult result =
        execution::execute(ready.items, ready.strict_items, ready.violations, context, *reporter);

    phase::Executed executed;
    executed.session = std::move(ready.session);
    executed.items = std::move(ready.items);
    executed.results.timings = std::move(result.timings);
    executed.results.reporter = std::move(reporter);
    executed.results.interrupted = result.interrupted;
    executed.results.not_retried = std::move(result.not_retried);
    executed.results.worker_start_ms = result.worker_start_ms;
    executed.results.worker_start_at_most_ms = result.worker_start_at_most_ms;
    executed.results.automatic_workers = result.automatic_workers;
    executed.results.measured_workers = result.measured_workers;
    executed.results.costs = result.costs;
    p.phase = std::move(executed);
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
