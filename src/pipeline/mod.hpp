// The phase machine that drives `run` and `debug` from the argument list to an exit status.
// Each step consumes the pipeline in one phase and returns the next pipeline or an exit status.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/session.hpp"
#include "config/cli/command.hpp"
#include "config/config.hpp"
#include "core/py/error.hpp"
#include "core/py/py.hpp"
#include "core/types/diagnostic.hpp"
#include "core/types/exit.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "core/types/strict.hpp"
#include "core/types/violation.hpp"
#include "discovery/prescan.hpp"
#include "discovery/prescan_cache.hpp"
#include "execution/cache.hpp"
#include "execution/parallel.hpp"
#include "report/options.hpp"
#include "report/reporter.hpp"
#include "report/traits.hpp"

namespace vornale::pipeline {

struct PipelineShared {
    config::Config config;
    config::cli::Command command;
    std::string rootdir;
    report::ReporterOpts reporter_opts;
    // Asked through `cache.get()`, which waits for the file read that set-up started.
    execution::LoadingCache cache;
    // Loaded by the prescan step, consulted again by collection, saved once the files are chosen.
    discovery::PrescanCache prescans;
    std::string python_executable;
    std::vector<std::string> test_files;
    // The test root, when the files step's walk was the walk collection takes to find it.
    std::optional<std::optional<std::string>> test_root;
    std::vector<std::string> conftests;
    std::vector<FixtureModule> fixture_modules;
    std::vector<DiagnosticEntry> diagnostics;
    std::optional<double> prescan_weight;
    double prescan_longest = 0.0;  // the longest test's share of it
    std::unordered_map<std::string, double> prescan_module_weights;  // each module's share of it, by path
    // The top-level packages the import-time code of each test file the workers may collect
    // imports, by path: for the files the pre-scan read afresh (it keeps no imports).
    std::unordered_map<std::string, std::vector<std::string>> prescan_file_packages;
    // What importing each module collection imported in this process took (ms, by module path).
    std::vector<std::pair<std::string, double>> collection_imports_ms;
    bool use_tty = false;
    bool color = false;
    // Workers started once the test files are known; the execute step takes them over.
    execution::PoolGuard early_workers;
    // The collection is left to an automatic run's early workers (`ExpectedWorkers::leave_collection`).
    bool leave_collection_to_early_workers = false;
    // When an automatic run decided whether to start workers while it collects: what it takes from
    // there to the plan is how much of their start those workers hide.
    std::optional<std::chrono::steady_clock::time_point> automatic_early_at;

    // A fresh reporter for early error reports (verbosity normal, no plugin reporters).
    report::ReporterPtr make_error_reporter(std::uint64_t collected) const;
    // The report files the command line asks for (only `run` writes any).
    report::ReportFiles report_files() const;
    // Every early end of a run that reports no tests writes its report files here, so that a CI
    // step finds them: one failed record per strict violation, nothing else. Answers `status`,
    // raised to 4 when a file cannot be written.
    ExitCode write_early_reports(const std::vector<report::StrictRecord>& violations, ExitCode status) const;
};

struct ExecutionResults {
    std::vector<execution::TestTiming> timings;
    report::ReporterPtr reporter;
    bool interrupted = false;
    std::vector<NodeId> not_retried;
    std::optional<double> worker_start_ms;  // measured by the parallel phase, for the timing cache
    std::optional<double> worker_start_at_most_ms;  // or what it took at most, for the same
    std::optional<std::uint64_t> automatic_workers;  // what an automatic plan ran on, for the timing cache
    std::optional<std::uint64_t> measured_workers;  // how many workers measured the figures above
    execution::MeasuredCosts costs;  // what the tests cost beyond their own times, for the same
};

namespace phase {
struct Empty {};
struct FilesCollected {};
struct Prescanned {
    std::vector<discovery::PrescanModule> modules;
    std::map<std::string, std::vector<std::string>> module_marks;
};
struct MetadataFiltered {
    std::vector<std::string> files;
};
struct SessionReady {
    bridge::FixtureSession session;
    std::vector<RawViolation> violations;
};
struct Collected {
    bridge::FixtureSession session;
    std::vector<TestItemPtr> items;
    std::vector<RawViolation> violations;
};
struct Ready {
    bridge::FixtureSession session;
    std::vector<TestItemPtr> items;
    std::vector<TestItemPtr> strict_items;
    std::vector<strict::StrictViolation> violations;
    std::vector<std::string> suite_lines;
};
struct Executed {
    bridge::FixtureSession session;
    std::vector<TestItemPtr> items;
    ExecutionResults results;
};
}  // namespace phase

using PipelinePhase = std::variant<phase::Empty, phase::FilesCollected, phase::Prescanned, phase::MetadataFiltered,
                                   phase::SessionReady, phase::Collected, phase::Ready, phase::Executed>;

struct Pipeline {
    PipelineShared shared;
    PipelinePhase phase;
};

// A programming error: a step entered in a phase it does not accept. It ends the call with its
// fixed message; Python sees a BaseException subclass.
struct InternalError {
    std::string message;
    std::source_location where;
};

using Transition = std::variant<Pipeline, ExitCode>;
using StepResult = std::expected<Transition, InternalError>;

// Either a Python error from set-up (raised unchanged) or an internal error.
using RunFailure = std::variant<py::Error, InternalError>;

std::expected<ExitCode, RunFailure> run(const std::vector<std::string>& args);

// Set-up: the argument list to the shared run state, or an early exit status.
std::expected<std::variant<PipelineShared, ExitCode>, py::Error> setup(const std::vector<std::string>& args);

// Prints the missing-path error for path targets that do not exist and answers status 4; `argv`
// gives a hint for a value written after a space to an option that takes it only after "=".
std::optional<ExitCode> refuse_missing_targets(const config::cli::Command& command, const std::vector<std::string>& argv);
// Config::load at the root directory, then the merge of the command's values.
// The loaded and merged configuration; nothing when the table was refused (already printed).
std::optional<config::Config> load_config(const config::cli::Command& command, const std::string& rootdir);
// The shared run state: timing cache, terminal and colour decisions, reporter options, the
// standard-library names and the interpreter path.
py::Result<PipelineShared> build_shared(config::Config config, config::cli::Command command, const std::string& rootdir);

// The steps, by input phase.
StepResult collect_files(Pipeline&& p);
StepResult affected(Pipeline&& p);
StepResult prescan(Pipeline&& p);
StepResult filter_metadata(Pipeline&& p);
StepResult session(Pipeline&& p);
StepResult collect(Pipeline&& p);
StepResult validate(Pipeline&& p);
StepResult strict_or_skip(Pipeline&& p);
StepResult execute(Pipeline&& p);
StepResult retry(Pipeline&& p);
std::expected<ExitCode, InternalError> finalize(Pipeline&& p);
std::expected<ExitCode, InternalError> query(Pipeline&& p);
std::expected<ExitCode, InternalError> query_without_session(Pipeline&& p);

// Ends a run with collection errors through a fresh reporter; 255 reads as 0.
template <class Factory>
ExitCode early_exit_with_error(const std::vector<CollectError>& errors, Factory&& reporter_factory);

// The fixed message of a step called in the wrong phase.
InternalError unreachable(std::string_view what, std::source_location where = std::source_location::current());

}  // namespace vornale::pipeline

#include "core/interrupt.hpp"
#include "report/session.hpp"

namespace vornale::pipeline {

template <class Factory>
ExitCode early_exit_with_error(const std::vector<CollectError>& errors, Factory&& reporter_factory) {
    report::ReporterPtr reporter = reporter_factory();
    report::ReporterSession empty;
    // A run stopped while it collected: what the stop cut short is no collection error.
    const bool interrupted = interrupt::requested();
    ExitCode answer = reporter->finish(interrupted ? std::vector<CollectError>{} : errors, interrupted, empty);
    if (interrupted && (answer == exit_code::kNoOpinion || answer < exit_code::kInterrupted)) return exit_code::kInterrupted;
    return status_of(answer);
}

}  // namespace vornale::pipeline
