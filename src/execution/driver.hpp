// The execution driver: the body of the pipeline's execute step.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/session.hpp"
#include "config/config.hpp"
#include "core/types/item.hpp"
#include "core/types/strict.hpp"
#include "execution/arrange.hpp"
#include "execution/cache.hpp"
#include "execution/parallel.hpp"
#include "execution/phase.hpp"
#include "report/traits.hpp"

namespace vornale::execution {

struct ExecutionContext {
    std::optional<double> prescan_estimate_ms;
    // The longest test's share of the pre-scan's estimate.
    double prescan_longest_ms = 0.0;
    // Each module's share of the pre-scan's estimate, by path. Borrowed; none: nothing known.
    const std::unordered_map<std::string, double>* prescan_module_ms = nullptr;
    const config::Config* config = nullptr;
    // What importing each module this process imported to collect it took (ms, by module path):
    // a worker that runs its tests imports it again. Borrowed; none: nothing known.
    const std::vector<std::pair<std::string, double>>* imports_ms = nullptr;
    const TestCache* cache = nullptr;
    const bridge::FixtureSession* session = nullptr;  // borrowed
    const std::vector<FixtureModule>* fixture_modules = nullptr;
    const WorkerPayloads* payloads = nullptr;
    std::string python;
    // The program and arguments every worker runs; the worker module of `python` when empty.
    std::vector<std::string> worker_args;
    // Workers started while the run was still collecting (`start_early_workers`); taken over.
    PoolGuard* early_workers = nullptr;
    // When an automatic run decided on starting workers early (`expected_automatic_workers`).
    std::optional<std::chrono::steady_clock::time_point> automatic_early_at;
};

// The workers an automatic plan is expected to take before the run has collected its tests, and why.
struct ExpectedWorkers {
    std::uint64_t count = 0;
    std::string reason;  // for the scheduling line
    // A run whose estimate takes workers (a first run's, the last automatic plan's, or one that
    // finds the tests now pay on them) leaves the collection to them, as a `-n` run does: whatever
    // this process imports they import again, and importing beside as many starting workers as
    // there are cores makes this process's imports the slowest of all. The plan still weighs one
    // process again: with every module held by the workers one process looks as costly as importing
    // them all again, so the next run starts from what the plan takes with nothing begun. A first
    // run's hedge (no estimate takes workers) keeps this process collecting beside them: its plan
    // most likely stays here.
    bool leave_collection = false;
    // A first run's hedge: workers to collect beside this process, whichever plan follows.
    bool hedge = false;
};

// What starting the workers is taken to cost: the project's figure, else what earlier runs
// measured, else the assumed one.
WorkerStart worker_start(const config::Config& config, const TestCache& cache);
// What a test is taken to cost beyond its own time, in one process, on a worker and in reading its
// result: what earlier runs measured (the timing cache), else the assumed figures.
RunCosts run_costs(const TestCache& cache);

// The workers the automatic plan of this run will likely take: what the last automatic plan took
// or, on a first run (no test timed yet), what the plan decides from the pre-scan's estimate of
// `tests` tests in `modules` modules. A first run whose estimate keeps it in one process still
// starts workers when `collectable_files` gives two or more of them four files to collect: its imports
// cost what no pre-scan sees, and what the workers import the plan weighs (`import_again_ms`).
// `collectable_imports` of those files are imported on every run (their items never follow from
// their text): what workers started early may collect on a later run.
// `compiles_first(ms)` tells whether every one of those files first has the project compile at
// least `ms` of its source in each process that collects it (none: unknown); the hedge is one worker
// where that comes to 300 ms.
// Nothing in other modes, or when nothing tells.
using CompilesFirst = std::function<std::optional<bool>(double ms)>;
std::optional<ExpectedWorkers> expected_automatic_workers(const config::Config& config, const TestCache& cache,
                                                          std::optional<double> prescan_estimate_ms,
                                                          std::uint64_t tests, std::uint64_t modules,
                                                          std::size_t collectable_files = 0,
                                                          double prescan_longest_ms = 0.0,
                                                          std::size_t collectable_imports = 0,
                                                          const CompilesFirst& compiles_first = {});

// With an explicit worker count, starts the workers as soon as the test files are known, so that
// their interpreters start while the run pre-scans, imports and collects: at most one per test
// file, as a module group never spans files. In automatic mode `automatic` is what the plan is
// expected to take (`expected_automatic_workers`): its workers are started the same way when that
// is two or more, and the scheduling lines say so. Nothing for any other mode; the execute step
// takes them over, starts any still missing, and kills whatever it does not use. They are started
// on the calling thread; no reader thread runs for them before the execute step.
PoolGuard start_early_workers(const config::Config& config, std::size_t test_files, const std::string& python,
                              const std::optional<ExpectedWorkers>& automatic = std::nullopt);

PhaseResult execute(const std::vector<TestItemPtr>& items, const std::vector<TestItemPtr>& strict_errored,
                    const std::vector<strict::StrictViolation>& violations, const ExecutionContext& context,
                    report::Reporter& reporter);
PhaseResult execute_phases(const std::vector<TestItemPtr>& items, const std::vector<TestItemPtr>& strict_errored,
                           const std::vector<strict::StrictViolation>& violations,
                           const ExecutionContext& context, report::Reporter& reporter);

// What running the modules' tests on workers costs beyond the tests' share of the estimate: each
// module this process imported to collect it (`imports_ms`, by path) is imported again on the
// worker that runs its tests (`reimport_ms`, all together), and a module's tests run whole on one
// worker, after its import (`longest_ms`, the longest such piece of work: its tests at their cached
// times, an untimed one at its share of what `estimate` adds to the `timed` ones' `timed_sum`).
// Without `with_tests` (a large suite, where that is one more look-up per test) a piece is its
// import alone.
struct ModuleWork {
    double reimport_ms = 0.0;
    double longest_ms = 0.0;
    // The pieces of the modules imported here, as (import, tests); the longest of the others.
    std::vector<std::pair<double, double>> imported_pieces;
    double longest_unimported_ms = 0.0;
};
ModuleWork module_work(const std::vector<ModuleGroup>& groups, const TestCache& cache,
                       const std::vector<std::pair<std::string, double>>* imports_ms, std::optional<std::uint64_t> estimate,
                       std::uint64_t tests, std::uint64_t timed, double timed_sum, bool with_tests);

// The longest piece for workers whose start is weighed at `lead_ms`, a waiting worker's time to its
// first answer: that takes in the import of the first module it runs, so a module's import counts
// only where it takes longer than that.
double longest_after_lead_ms(const ModuleWork& work, double lead_ms);

// The estimate in whole milliseconds (Part of the driver, exposed for tests).
std::optional<std::uint64_t> estimate_ms(std::uint64_t n, std::uint64_t cached, double cached_sum,
                                         std::optional<double> prescan);
// The cores this process may use (threads::usable_cores), which the plan sizes worker counts by.
std::uint64_t available_parallelism();
// The message a test rejected by strict mode is reported with; nothing for other kinds.
std::optional<std::string> strict_error_message(const strict::StrictViolation& violation);

}  // namespace vornale::execution
