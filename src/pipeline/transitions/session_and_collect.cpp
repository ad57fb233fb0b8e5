#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bridge/importer.hpp"
#include "bridge/plugins.hpp"
#include "bridge/precompile.hpp"
#include "bridge/session.hpp"
#include "collect/collection.hpp"
#include "collect/doctest/coverage.hpp"
#include "collect/doctest/scanner.hpp"
#include "collect/homes.hpp"
#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/relay.hpp"
#include "core/log.hpp"
#include "core/py/values.hpp"
#include "discovery/collector.hpp"
#include "discovery/filter.hpp"
#include "discovery/parser_threads.hpp"
#include "discovery/target.hpp"
#include "execution/driver.hpp"
#include "execution/worker_collect.hpp"
#include "pipeline/guard.hpp"
#include "pipeline/helpers/missing_fixtures.hpp"
#include "pipeline/query_driver.hpp"
#include "pipeline/transitions/selection.hpp"

namespace vornale::pipeline {

namespace {

// `collected`: the items collection found before the errors stopped the run; none before the
// session exists.
ExitCode fail_with(const PipelineShared& shared, std::vector<CollectError> errors, std::uint64_t collected = 0) {
    return early_exit_with_error(errors, [&] { return shared.make_error_reporter(collected); });
}

ExitCode fail_with(const PipelineShared& shared, const std::string& prefix, const py::Error& error) {
    return fail_with(shared, {CollectError::message(prefix + py::values::display_text(error))});
}

// Creates the fixture session, loads plugins and their fixture homes, and resolves the async
// backend; a failure is reported and its exit status returned. A query answers with what the
// conftest files that do import define, and names the others after its answer.
std::variant<bridge::SessionStart, ExitCode> init_session(const std::vector<std::string>& conftests,
                                                          const PipelineShared& shared) {
    const auto& config = shared.config;
    const bool query = std::holds_alternative<config::cli::QueryArgs>(shared.command);
    auto start = bridge::FixtureSession::create(conftests, config.rootdir, query);
    if (!start) return fail_with(shared, "Failed to load conftest fixtures: ", start.error());
    const bridge::FixtureSession& session = start->session;

    const auto& features = config.features;
    if (auto errors = collect::load_plugins_with_homes(session, features); !errors.empty())
        return fail_with(shared, std::move(errors));

    if (auto backend = session.init_async_backend(features.async_backend); !backend)
        return fail_with(shared, "Async backend init failed: ", backend.error());
    return std::move(*start);
}

constexpr std::string_view kTarget = "_vornale::pipeline::transitions::session_ready";

// Doctest items after the collected ones, and the doctest-coverage findings: errors end the run
// with the collection errors, the rest join the run's diagnostics.
void add_doctests(PipelineShared& shared, collect::CollectionOutput& output) {
    const auto& config = shared.config;
    std::vector<std::string> files;
    if (auto found = discovery::collector::collect_doctest_files_in(config.paths.paths, config)) {
        files = std::move(*found);
    } else {
        output.errors.push_back(CollectError::file(
            config.rootdir, "doctest collection could not compile its `*.py` glob: " + found.error().text()));
    }
    auto doctests = collect::doctest::collect_doctest_items(files);
    log::debug(kTarget, "collected doctest items",
               {{"doctest_files", std::to_string(files.size())}, {"doctest_items", std::to_string(doctests.items.size())}});
    for (auto& item : doctests.items) output.items.push_back(std::move(item));
    for (auto& error : doctests.errors) output.errors.push_back(std::move(error));

    const std::vector<std::string> roots =
        config.paths.testpaths.empty() ? std::vector<std::string>{config.rootdir} : config.paths.testpaths;
    std::vector<std::string> candidates;
    if (auto found = discovery::collector::collect_doctest_files_in(roots, config)) candidates = std::move(*found);
    auto coverage = collect::doctest::collect_coverage_diagnostics(candidates, config);
    if (coverage.empty()) return;
    log::debug(kTarget, "doctest coverage diagnostics emitted", {{"coverage_diagnostics", std::to_string(coverage.size())}});
    auto [errors, rest] = collect::doctest::split_coverage_diagnostics(std::move(coverage));
    for (auto& e : errors) output.errors.push_back(std::move(e));
    for (auto& d : rest) shared.diagnostics.push_back(std::move(d));
}

// How long a run whose tests all run on workers waits for them to start before it collects itself:
// never so short that an ordinary start counts as late, nor so long that a worker stuck in its
// start holds the collection back for long.
constexpr double kLeastWaitForWorkersMs = 250.0;
constexpr double kMostWaitForWorkersMs = 2000.0;

// The workers started ahead of the run collect files the main process then never imports; the
// tests run in the sessions those collections built. None without such workers.
collect::CollectInWorkers workers_collect(PipelineShared& shared) {
    if (shared.early_workers.workers.empty()) return {};
    return [&shared](const std::vector<std::string>& files, const std::vector<FixtureModule>& homes,
                     const std::function<void(std::size_t)>& collect_here) {
        const auto& features = shared.config.features;
        auto payloads =
            execution::WorkerPayloads::make(shared.conftests, homes, features.plugins, features.plugin_settings);
        if (!payloads) {
            for (std::size_t i = 0; i < files.size() && !interrupt::requested(); ++i) collect_here(i);
            return std::vector<execution::WorkerCollected>(files.size());
        }
        auto& pool = shared.early_workers;
        const std::size_t before = pool.workers.size();
        // Workers asked for run every test and import again whatever this process imports: it
        // waits for them, until they are late (twice the start earlier runs measured) and collects
        // in their place; so does a first run whose estimate takes workers. Any other automatic
        // run collects beside its workers, as its plan may yet keep the tests here.
        execution::CollectAlongside alongside;
        alongside.here = execution::CollectHere::Throughout;
        if (shared.leave_collection_to_early_workers ||
            std::holds_alternative<config::execution_mode::Workers>(shared.config.execution)) {
            const double start_ms = execution::worker_start(shared.config, shared.cache.get()).ms;
            alongside.here = execution::CollectHere::WhileWorkersStart;
            alongside.workers_late_after = std::chrono::milliseconds(
                static_cast<long long>(std::clamp(2.0 * start_ms, kLeastWaitForWorkersMs, kMostWaitForWorkersMs)));
        }
        // Read from `sys.modules` as the take-back weighs a file: by then this process has imported
        // what the files before it brought.
        alongside.brings_new_packages = [&shared, &files](std::size_t index) {
            auto found = shared.prescan_file_packages.find(files[index]);
            return found != shared.prescan_file_packages.end() && !bridge::holds_modules(found->second);
        };
        auto answers =
            execution::collect_in_workers(pool.workers, *payloads, shared.config.rootdir, files, collect_here, alongside);
        // The workers lost here are started again for the tests.
        const std::size_t lost = before - pool.workers.size();
        pool.requested -= std::min<std::uint64_t>(pool.requested, lost);
        return answers;
    };
}

}  // namespace

StepResult session(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected, phase::MetadataFiltered>(p))
        return std::unexpected(unreachable("session called outside FilesCollected or MetadataFiltered phase"));
    std::optional<std::vector<std::string>> files;
    if (auto* filtered = std::get_if<phase::MetadataFiltered>(&p.phase)) files = std::move(filtered->files);
    // Project code runs from here on; none of it may find a thread of the run's own beside it.
    p.shared.cache.get();  // the timing cache's reading thread ends here
    discovery::parser_threads::end_own_threads();  // and the parser's, from now on after each use
    console::settle_relay();  // nor a child of the run's own: the relay's starter is waited for
    auto started = [&] {
        interrupt::TestScope project_code;  // a stop signal interrupts the conftest imports
        return init_session(p.shared.conftests, p.shared);
    }();
    if (auto* status = std::get_if<ExitCode>(&started)) return Transition(*status);
    if (files) p.shared.test_files = std::move(*files);
    auto& start = std::get<bridge::SessionStart>(started);
    p.phase = phase::SessionReady{std::move(start.session), std::move(start.violations)};
    return Transition(std::move(p));
}

StepResult collect(Pipeline&& p) {
    if (!in_phase<phase::SessionReady>(p))
        return std::unexpected(unreachable("collect called outside SessionReady phase"));
    auto& ready = std::get<phase::SessionReady>(p.phase);
    bridge::FixtureSession session = std::move(ready.session);
    std::vector<RawViolation> violations = std::move(ready.violations);
    PipelineShared& shared = p.shared;
    const auto& config = shared.config;

    execution::TestCache& cache = shared.cache.get();
    cache.invalidate_modules(shared.test_files);
    collect::CollectionOutput output = [&] {
        interrupt::TestScope project_code;  // a stop signal interrupts the module being imported
        return collect::collect_items(shared.test_files, config, session, cache.module_cache(), shared.prescans,
                                      [&](std::string_view path, const std::vector<TestItemPtr>& items) {
                                          cache.forget_missing_tests(path, items);
                                      },
                                      workers_collect(shared), shared.early_workers.workers.size(),
                                      shared.test_root);
    }();
    // The code compiled ahead is on disk before any test runs: no process of the run's own is left
    // beside the tests.
    bridge::wait_until_stored();
    // A stop signal ended the imports: the run ends here, and nothing it cut short is an error.
    if (interrupt::poll()) return Transition(fail_with(shared, std::vector<CollectError>{}, 0));
    // Verdicts collection added (fixture homes the pre-scan step does not read, files changed since)
    // serve the next run; nothing is written when it added none.
    shared.prescans.save(shared.rootdir);
    shared.fixture_modules = std::move(output.fixture_modules);
    shared.collection_imports_ms = std::move(output.imports_ms);
    for (auto& d : output.diagnostics) shared.diagnostics.push_back(std::move(d));

    if (config.doctest) add_doctests(shared, output);
    // Conftest files written for pytest were left out of the session: their uses of pytest's API are
    // reported with the test modules', in one run.
    if (auto refused = bridge::refused_conftests(session); !refused.empty())
        output.errors.insert(output.errors.begin(), std::make_move_iterator(refused.begin()),
                             std::make_move_iterator(refused.end()));

    if (!output.errors.empty()) {
        // Every error at once: the fixtures the tests of the files that did import ask for are
        // checked too, rather than after the import errors are mended.
        if (auto missing = missing_fixtures_error(session, output.items)) output.errors.push_back(std::move(*missing));
        return Transition(fail_with(shared, std::move(output.errors), output.items.size()));
    }

    for (auto& v : output.violations) violations.push_back(std::move(v));
    // Which fixtures no test uses is known only when the whole suite was collected.
    if (config.markers.strict && !collection_narrowed(shared)) {
        if (auto unused = bridge::find_unused_fixtures(session, output.items))
            for (auto& v : *unused) violations.push_back(std::move(v));
    }

    auto unmatched = discovery::target::unmatched_targets(config.filter.node_ids, output.items);
    if (!unmatched.empty()) {
        console::write_err(discovery::target::render_unmatched_targets(unmatched, config.rootdir, output.items));
        return Transition(exit_code::kUsageError);
    }
    auto source_files = discovery::filter::SourceFileSet::of_targets(config.filter.node_ids);
    std::vector<TestItemPtr> items =
        discovery::filter::filter_by_node_ids(std::move(output.items), config.filter.node_ids, source_files);

    if (output.profile) {
        console::write_err(collect::format_collection_profile(*output.profile) + "\n");
    }
    p.phase = phase::Collected{std::move(session), std::move(items), std::move(violations)};
    return Transition(std::move(p));
}

std::expected<ExitCode, InternalError> query(Pipeline&& p) {
    if (!in_phase<phase::SessionReady>(p)) return std::unexpected(unreachable("query called outside SessionReady phase"));
    return answer_query(p.shared, &std::get<phase::SessionReady>(p.phase).session);
}

}  // namespace vornale::pipeline
