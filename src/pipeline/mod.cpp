#include "pipeline/mod.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "bridge/coverage.hpp"
#include "bridge/temp_dirs.hpp"
#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "core/pass_error.hpp"
#include "core/relay.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"
#include "core/threads/cores.hpp"
#include "execution/worker_process.hpp"
#include "pipeline/query_driver.hpp"
#include "query/needs_python.hpp"

namespace vornale::pipeline {

InternalError unreachable(std::string_view what, std::source_location where) {
    return {fmt::format("internal error: entered unreachable code: {}", what), where};
}

namespace {

struct Step {
    std::string_view name;
    StepResult (*run)(Pipeline&&);
};

#define VORNALE_STEP(fn) Step{#fn, fn}

constexpr Step kCollectSteps[] = {VORNALE_STEP(collect_files),   VORNALE_STEP(affected), VORNALE_STEP(prescan),
                                  VORNALE_STEP(filter_metadata), VORNALE_STEP(session),  VORNALE_STEP(collect),
                                  VORNALE_STEP(validate),        VORNALE_STEP(strict_or_skip)};
constexpr Step kRunSteps[] = {VORNALE_STEP(execute), VORNALE_STEP(retry)};
constexpr Step kDebugSteps[] = {VORNALE_STEP(execute)};

void log_step_time(std::string_view name, std::chrono::steady_clock::time_point started) {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    log::debug("_vornale::pipeline", "step done", {{"step", name}, {"elapsed_ms", fmt::format("{:.3f}", elapsed.count())}});
}

// Walks the steps in order; stops at the first exit status. Each step's wall time goes to the
// debug log, which is where a slow run is looked into first. With `stop_on_interrupt`, a stop
// signal that came during a step ends the run there, as interrupted, with its (empty) reports.
std::expected<std::variant<Pipeline, ExitCode>, InternalError> walk(Pipeline&& start, std::span<const Step> steps,
                                                                    bool stop_on_interrupt = false) {
    std::variant<Pipeline, ExitCode> current = std::move(start);
    // A stop signal that came while the run was set up.
    if (stop_on_interrupt && interrupt::poll()) {
        const PipelineShared& shared = std::get<Pipeline>(current).shared;
        return early_exit_with_error({}, [&] { return shared.make_error_reporter(0); });
    }
    for (const Step& step : steps) {
        const auto started = std::chrono::steady_clock::now();
        auto result = step.run(std::move(std::get<Pipeline>(current)));
        log_step_time(step.name, started);
        if (!result) return pass_error(result);
        current = std::move(*result);
        if (std::holds_alternative<ExitCode>(current)) break;
        if (stop_on_interrupt && interrupt::poll()) {
            const PipelineShared& shared = std::get<Pipeline>(current).shared;
            return early_exit_with_error({}, [&] { return shared.make_error_reporter(0); });
        }
    }
    return current;
}

std::string_view cov_report_kind(const config::FeatureConfig& features) {
    return features.cov_report ? config::to_text(*features.cov_report) : std::string_view("term");
}

// Where --keep-tmp kept the test folders of this run, after its summary.
void note_kept_temp_dirs(config::KeepTmpMode mode) {
    if (mode == config::KeepTmpMode::Cleanup) return;
    auto kept = bridge::kept_temp_dirs();
    if (!kept) {
        PyErr_Clear();
        return;
    }
    std::string note = bridge::render_kept_temp_dirs(*kept);
    if (note.empty()) return;
    console::write_out(note);
}

std::expected<ExitCode, RunFailure> run_chain(Pipeline&& p) {
    // From before the first worker starts until the tests are done (`restore_standard`), what tests
    // print goes through the relay; on an early way out too.
    console::RelayScope relay;
    const config::KeepTmpMode keep_tmp = p.shared.config.keep_tmp;
    if (keep_tmp != config::KeepTmpMode::Cleanup && !bridge::note_temp_dirs()) PyErr_Clear();
    py::Ref coverage;
    if (p.shared.config.features.cov) {
        auto started = bridge::start_coverage(p.shared.rootdir);
        if (!started) {
            console::write_err("error: " + py::values::display_text(started.error()) + "\n");
            return exit_code::kUsageError;
        }
        coverage = std::move(*started);
    }
    std::string report_kind(cov_report_kind(p.shared.config.features));
    auto collected = walk(std::move(p), kCollectSteps, true);
    if (!collected) return std::unexpected(RunFailure(std::move(collected.error())));
    auto walked = std::holds_alternative<ExitCode>(*collected)
                      ? std::move(collected)
                      : walk(std::move(std::get<Pipeline>(*collected)), kRunSteps);
    console::restore_standard();
    if (!walked) return std::unexpected(RunFailure(std::move(walked.error())));
    if (auto* status = std::get_if<ExitCode>(&*walked)) {
        // Early stop: no coverage report, but the measurement ends.
        bridge::stop_coverage(coverage);
        note_kept_temp_dirs(keep_tmp);
        return *status;
    }
    const auto finalize_started = std::chrono::steady_clock::now();
    auto status = finalize(std::move(std::get<Pipeline>(*walked)));
    log_step_time("finalize", finalize_started);
    if (!status) return std::unexpected(RunFailure(std::move(status.error())));
    note_kept_temp_dirs(keep_tmp);
    if (coverage) {
        auto reported = bridge::stop_and_report_coverage(coverage, report_kind);
        if (!reported)
            console::write_err("warning: coverage report failed: " + py::values::display_text(reported.error()) + "\n");
        // A total under the project's fail_under fails a run that would otherwise pass.
        else if (*reported && *status == exit_code::kSuccess)
            return exit_code::kTestsFailed;
    }
    return *status;
}

std::expected<ExitCode, RunFailure> debug_chain(Pipeline&& p, std::optional<interrupt::Guard>& stop_signals) {
    auto collected = walk(std::move(p), kCollectSteps, true);
    if (!collected) return std::unexpected(RunFailure(std::move(collected.error())));
    if (auto* status = std::get_if<ExitCode>(&*collected)) return *status;
    // At the debugger's prompt Ctrl-C belongs to the debugger.
    stop_signals.reset();
    stop_signals.emplace(false);
    auto walked = walk(std::move(std::get<Pipeline>(*collected)), kDebugSteps);
    console::restore_standard();
    if (!walked) return std::unexpected(RunFailure(std::move(walked.error())));
    if (auto* status = std::get_if<ExitCode>(&*walked)) return *status;
    const auto finalize_started = std::chrono::steady_clock::now();
    auto status = finalize(std::move(std::get<Pipeline>(*walked)));
    log_step_time("finalize", finalize_started);
    if (!status) return std::unexpected(RunFailure(std::move(status.error())));
    return *status;
}

std::expected<ExitCode, RunFailure> lift(std::expected<ExitCode, InternalError> r) {
    if (!r) return std::unexpected(RunFailure(std::move(r.error())));
    return *r;
}

// Whether the arguments may run tests (`run`, `debug`, or no subcommand name, which means `run`).
bool may_run_tests(const std::vector<std::string>& args) {
    if (args.empty()) return true;
    for (std::string_view other : {"query", "inspect", "env", "completions", "fixtures", "help"})
        if (args.front() == other) return false;
    return true;
}

}  // namespace

std::expected<ExitCode, RunFailure> run(const std::vector<std::string>& args) {
    // Declared first, so gone last: the timing cache a run writes in the background is on disk
    // before the run returns, whichever way it ends, and no worker it killed is left unreaped.
    struct SavesAwaited {
        ~SavesAwaited() {
            std::optional<py::Unlocked> unlocked;
            if (py::lock_held()) unlocked.emplace();
            execution::TestCache::wait_for_saves();
            execution::reap_killed_workers();
            for (const std::string& warning : execution::TestCache::take_save_warnings()) console::write_err(warning);
        }
    } saves_awaited;
    // Before any project code runs: a test that closes descriptor 1 or 2 cannot cut the run's output.
    console::take();
    // From the start, a stop signal ends a test run cleanly, with its reports: one that comes while
    // the run is set up is acted on before the first step.
    std::optional<interrupt::Guard> stop_signals;
    if (may_run_tests(args)) stop_signals.emplace(true);
    const auto setup_started = std::chrono::steady_clock::now();
    auto set_up = setup(args);
    log_step_time("setup", setup_started);
    if (!set_up) {
        // A plugin or the interpreter failing while the run is set up is the user's to fix, not a
        // crash: one line, no traceback. Interrupts and exits stay what they are.
        const py::Error& error = set_up.error();
        if (!error.exception || !PyObject_TypeCheck(error.exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
            return std::unexpected(RunFailure(std::move(set_up.error())));
        console::write_err("error: " + py::values::display_text(error) + "\n");
        return exit_code::kUsageError;
    }
    if (auto* status = std::get_if<ExitCode>(&*set_up)) return *status;
    // A second look at the machine's load, the set-up's time after the first and before the run
    // starts threads or processes of its own.
    threads::note_load();
    Pipeline p{std::move(std::get<PipelineShared>(*set_up)), phase::Empty{}};

    using namespace config::cli;
    const Command& command = p.shared.command;
    if (std::holds_alternative<RunArgs>(command)) return run_chain(std::move(p));
    if (std::holds_alternative<DebugArgs>(command)) return debug_chain(std::move(p), stop_signals);
    stop_signals.reset();
    if (const auto* q = std::get_if<QueryArgs>(&command)) {
        bool needs = q->tree || query::needs_python(q->resource, q->expression);
        QueryArgs args = *q;
        return lift(query_command(std::move(p), std::move(args), needs));
    }
    if (const auto* fixtures = std::get_if<FixturesArgs>(&command)) {
        console::write_err(
            "Warning: 'vornale fixtures' is deprecated and will be removed in a future release. Use 'vornale "
            "query fixtures' instead.\n");
        QueryArgs args;
        args.paths = fixtures->paths;
        args.resource = "fixtures";
        p.shared.command = args;
        return lift(query_command(std::move(p), std::move(args), true));
    }
    // Inspect, env and completions are answered during set-up.
    console::write_err(fmt::format("error: internal dispatch error — `{}` is handled before the test pipeline and "
                                   "must not reach it\n",
                                   debug_render(command)));
    return exit_code::kUsageError;
}

}  // namespace vornale::pipeline
