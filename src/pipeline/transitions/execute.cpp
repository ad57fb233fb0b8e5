#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "bridge/plugin_reporter.hpp"
#include "core/text/utf8.hpp"
#include "core/types/task_group.hpp"
#include "execution/driver.hpp"
#include "execution/parallel.hpp"
#include "pipeline/guard.hpp"
#include "report/reporter.hpp"
#include "report/session.hpp"

namespace vornale::pipeline {

namespace {

// The figures of the reporter options that depend on what runs.
report::ReporterOpts run_options(const PipelineShared& shared, const phase::Ready& ready) {
    report::ReporterOpts opts = shared.reporter_opts;
    opts.strict_suite_lines = ready.suite_lines;
    opts.collected = ready.items.size() + ready.strict_items.size();
    // The cases of one function count once.
    opts.functions = count_functions(ready.items, ready.strict_items);
    std::size_t widest = 0;
    for (const auto* list : {&ready.items, &ready.strict_items})
        for (const auto& item : *list) widest = std::max(widest, text::display_width(item->fn_name.view()));
    opts.async_count = static_cast<std::uint64_t>(
        std::count_if(ready.items.begin(), ready.items.end(), [](const TestItemPtr& t) { return t->is_async; }));
    opts.name_width = std::clamp<std::uint64_t>(widest, 30, 70);
    return opts;
}

}  // namespace

StepResult execute(Pipeline&& p) {
    if (!in_phase<phase::Ready>(p)) return std::unexpected(unreachable("execute called outside Ready phase"));
    auto& ready = std::get<phase::Ready>(p.phase);
    auto& shared = p.shared;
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
    executed.results.costs = result.costs;
    p.phase = std::move(executed);
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
