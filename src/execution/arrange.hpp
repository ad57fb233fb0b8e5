// Execution planning: serial or parallel, how many workers, which tests stay in the main process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/types/item.hpp"
#include "core/types/task_group.hpp"
#include "discovery/prescan.hpp"

namespace vornale::execution {

struct ExecutionPlan {
    std::optional<std::uint64_t> workers;  // absent: serial
    std::vector<ModuleGroup> inprocess_groups;
    std::vector<std::vector<ModuleGroup>> arranged_batches;
    std::vector<ModuleGroup> worker_groups;
    // Serial because the estimate said so, where workers could be had: the run may still hand the
    // rest of its tests to workers when they turn out far slower than estimated.
    bool serial_by_estimate = false;
    // The worker count an automatic plan with an estimate weighed (0: none), what it expected of
    // it and of their start, and whether runs on two counts or more told the counts apart.
    std::uint64_t weighed_workers = 0;
    double weighed_ms = 0.0;
    double weighed_start_ms = 0.0;
    bool weighed_by_count = false;
    // The estimates alone would have decided the other way: the last automatic plan's choice
    // stands, the gain of changing it being too small.
    bool kept_by_margin = false;
    // The count weighed is no more than the workers begun while collecting.
    bool weighed_ready = false;
};

// What starting the workers is taken to cost when no run has measured it yet (and the configuration
// does not say): several interpreters starting side by side, each importing the runner.
inline constexpr double kAssumedWorkerStartMs = 150.0;
// What each result costs the main process in a parallel run (read, decoded, reported). The main
// process does it while the workers run: it holds the run up only where it is slower than they are.
// Runs measure 0.6-4 microseconds; taken near the slow end, not past it, or a first run of many
// small tests would see its reading bound every worker count alike and start too few.
inline constexpr double kResultCostMs = 0.002;
// What a worker pays to import a test module the main process has usually imported already (at
// collection): the workers' share of it is a cost only the parallel plan has.
inline constexpr double kModuleImportMs = 1.0;
// What a worker spends on each test beyond the test's own time: taking it from its group, writing
// its result.
inline constexpr double kWorkerTestMs = 0.008;
// What one process spends on each test beyond the test's own time: looking up its time-out, the
// report, the diagnostics it left.
inline constexpr double kInprocessTestMs = 0.005;

// What running the tests costs beyond their own timed durations, per test and per module: as
// earlier runs of the project measured it (the timing cache), else the constants above.
struct RunCosts {
    // A worker's time per test. Measured, it holds the worker's imports too (they are timed as one
    // span, and a project keeps its shape of tests per module from run to run): `module_ms` is 0.
    double worker_test_ms = kWorkerTestMs;
    double module_ms = kModuleImportMs;
    double result_ms = kResultCostMs;
    double inprocess_test_ms = kInprocessTestMs;
    bool workers_measured = false;    // worker_test_ms and module_ms
    bool results_measured = false;    // result_ms
    bool inprocess_measured = false;  // inprocess_test_ms
    // What the workers pay, all of them together, to import again the modules this process imported
    // to collect them (this run's collection timed each): one process runs their tests with them
    // imported already. A measured `worker_test_ms` holds these imports too, spread over the tests.
    double reimport_ms = 0.0;
    // What one process still pays, once, to import what the tests share (the package under test,
    // pytest): a run that collected from its cache imports it as it finds its first test, outside
    // that test's time. A worker pays it before its first answer, within its start. Kept as what
    // that first import took, in one process or a worker that waited ready; none where this process
    // imported test modules to collect them.
    double shared_import_ms = 0.0;
    // The cores the run's processes share (0: as many as they need). Workers on every one of them
    // share those cores with this process reading their results.
    std::uint64_t cores = 0;
};

// The cost of starting the workers a plan weighs, and where it comes from.
struct WorkerStart {
    // Left: what remains of the start of workers begun while the run collected. Importing: what
    // such a worker that collected nothing still takes to import what the tests share, as measured.
    enum Source { Assumed, Measured, Configured, Left, Importing };
    double ms = kAssumedWorkerStartMs;
    Source source = Assumed;
};

// What the runs on one worker count measured of it: the start of that many workers side by side
// and a worker's time per test, each absent until measured.
struct CountFigures {
    std::uint64_t workers = 0;
    std::optional<double> start_ms;
    std::optional<double> worker_test_ms;
};

struct PlanInputs {
    config::ExecutionMode mode;
    std::uint64_t candidate = 1;
    std::uint64_t min_parallel_tests = 100;
    std::uint8_t auto_arrange = 70;
    // What starting the workers costs the run, all of them side by side: configured, measured by
    // earlier runs (the timing cache), or assumed.
    double worker_start_ms = kAssumedWorkerStartMs;
    std::vector<std::vector<std::string>> shared_groups;
    std::optional<std::uint64_t> estimate;
    std::uint64_t cpus = 1;
    // What running the tests in one process costs besides the estimate: importing the modules that
    // workers started early collected (and so hold imported), which this process never imported.
    double import_again_ms = 0.0;
    RunCosts costs{};
    // Modules those workers collected, and so hold imported: they are no module a worker imports
    // again.
    std::uint64_t modules_held = 0;
    // The longest test's own estimated time: it runs whole on one worker.
    double longest_ms = 0.0;
    // What runs on each worker count measured of it (the timing cache's figures per count), and
    // whether `worker_start_ms` is no measurement those could stand for (fixed by the project, or
    // what is left of a start begun while collecting).
    std::vector<CountFigures> by_workers{};
    bool start_fixed = false;
    // Workers started while the run collected, fewer than one per CPU, and what is left of their
    // start: a plan on as many or fewer waits for no other start, and more only add to them.
    std::uint64_t ready_workers = 0;
    double ready_start_ms = 0.0;
    // Workers started while the run collected, counted as begun or not (`ReadyWorkers::started`).
    std::uint64_t started_workers = 0;
    // The workers the last automatic plan took (0: one process): a plan changes its mind only for
    // a clear gain, so that estimates close together do not flip it from run to run.
    std::optional<std::uint64_t> last_automatic{};
};

// How long `tests` tests in `modules` modules, estimated at `estimate_ms` in one process, take on
// `workers` workers: the workers' start, then their share of the work (the tests, what each costs a
// worker and importing the modules again, `costs.reimport_ms` among them) or, where it is slower,
// the main process's reading of every result, which goes on beside them, or the longest piece of
// work one worker must do whole (`longest_ms`: the longest test, or the longest module's tests and
// its import, as a module's tests all run on one worker), which no share of the work can split.
double parallel_estimate_ms(double estimate_ms, std::uint64_t tests, std::uint64_t modules, std::uint64_t workers,
                            double worker_start_ms, const RunCosts& costs = {}, double longest_ms = 0.0);
// The worker count from 2 to `most` an automatic plan takes, and what it expects of it. With figures
// of two counts or more (`by_workers`), the start and a worker's time per test are read, for every
// count, off the straight line through them: more workers start slower beside each other and each
// imports once more what the tests share, which can outweigh their share of the work. With fewer,
// every count costs the same to start and per test. Of counts estimated alike (the longest piece of
// work bounds them all) the fewest are taken.
struct WorkerChoice {
    std::uint64_t workers = 0;
    double start_ms = 0.0;
    RunCosts costs;
    double estimate_ms = 0.0;
    bool by_count = false;
    // No more workers than were begun already: what is left of their start is all it waits for.
    bool ready = false;
};
// Workers begun already (`ready`, `ready_start_ms` of their start left) count as such: up to that
// many, the count waits for their start only; past it, the others join them when started.
struct ReadyWorkers {
    std::uint64_t count = 0;
    double start_ms = 0.0;
    // Workers started already, counted as begun or not: of counts estimated alike, the plan takes
    // as many of them as there are, whose processes are paid for.
    std::uint64_t started = 0;
};
WorkerChoice choose_worker_count(double estimate_ms, std::uint64_t tests, std::uint64_t modules, std::uint64_t most,
                                 double worker_start_ms, bool start_fixed, const RunCosts& costs, double longest_ms,
                                 const std::vector<CountFigures>& by_workers, ReadyWorkers ready = {});
// parallel_estimate_ms where `ready.count` of the workers have only `ready.start_ms` of their start
// left and the others `worker_start_ms`: the ready ones work alone until the others join them.
double parallel_estimate_with_ready_ms(double estimate_ms, std::uint64_t tests, std::uint64_t modules,
                                       std::uint64_t workers, double worker_start_ms, ReadyWorkers ready,
                                       const RunCosts& costs = {}, double longest_ms = 0.0);
// What one process would pay to import the files workers collected, from what each file took the
// worker that imported it (per worker). A worker's largest import also imported what
// the tests share (the package under test, its dependencies, a data module the files import), which
// one process pays once: whichever file first pulls it in pays it, not always the first one. Where
// this process has paid it already (`shared_here_ms`: what its own largest import took beyond the
// median of its others), every worker's largest import counts without it, and never below the
// median of the workers' other imports it exceeds. Where this process's own largest import took
// `largest_here_ms`, a worker's slower largest import paid the shared part as much slower (workers
// import it side by side on shared cores), up to kMostSlowerSharing times. Else only the longest of
// the workers' largest imports counts whole, and any other at most that median, where there are
// other imports. Where no worker imported a second module, the median of this process's own other
// imports (`other_here_ms`) stands in for theirs.
inline constexpr double kMostSlowerSharing = 4.0;
double import_again_ms(const std::vector<std::vector<double>>& collected_by_worker,
                       std::optional<double> shared_here_ms = std::nullopt,
                       std::optional<double> largest_here_ms = std::nullopt,
                       std::optional<double> other_here_ms = std::nullopt);
// What this process's largest import took beyond the median of its others (`imports_ms`, in the
// order it imported); with one import, all of it (what the file holds of its own is not told apart
// from what it shares with the others); nothing known without an import.
std::optional<double> shared_import_ms(const std::vector<std::pair<std::string, double>>& imports_ms);
// The largest of this process's imports, and the median of the others: nothing known without an
// import, nor the median without two.
std::optional<double> largest_import_ms(const std::vector<std::pair<std::string, double>>& imports_ms);
std::optional<double> other_import_ms(const std::vector<std::pair<std::string, double>>& imports_ms);

// How much better than the last automatic plan's choice another must look before a plan takes it.
inline constexpr double kChangeOfMind = 1.1;

// How long they take in one process: the estimate and what each test costs there beyond its time.
double one_process_ms(double estimate_ms, std::uint64_t tests, const RunCosts& costs = {});

// A run that began in one process, measured against its estimate: the tests done so far (what
// they were estimated at and what they took), the tests still to run beside the current group, and
// what the current group's tests not yet run were estimated at.
struct Pace {
    double done_estimate_ms = 0.0;
    double done_ms = 0.0;
    double rest_estimate_ms = 0.0;
    std::uint64_t rest_tests = 0;
    std::uint64_t rest_modules = 0;
    double current_rest_estimate_ms = 0.0;
};
// How many times slower than estimated the tests must have run before workers join: a loaded
// machine runs everything slower (the workers too), a fixture or import the estimate could not see
// costs orders of magnitude more.
inline constexpr double kJoinPace = 4.0;
// Whether `workers` workers joining this process pay, for the rest of a run begun in one process:
// the tests done took at least what starting the workers costs (by then the estimate's error has
// cost the run as much as the workers will, so waiting that long never loses much against knowing
// the pace from the start; less time also says too little), at least kJoinPace times their
// estimate, and the rest, projected at that pace, finishes sooner on the workers and this process
// together than on this process alone (the workers' imports and results counted as slowed as well,
// up to kJoinPace times). This process finishes its current group first, the workers taking the
// rest meanwhile: a long group is time they work alone. Workers that join in vain cost this process
// little more than reading their results.
bool workers_beside_pay(const Pace& pace, std::uint64_t workers, double worker_start_ms, const RunCosts& costs = {});

// A phase on workers whose tests nothing timed, measured since its first answer: how long the
// answers so far took to come (`done_ms`, on all its workers), how many tests they were and how many
// are left, what all its tests were estimated at in one process, and how many groups no worker has
// taken yet.
struct PhasePace {
    double done_ms = 0.0;
    std::uint64_t done_tests = 0;
    std::uint64_t rest_tests = 0;
    double estimate_ms = 0.0;
    std::uint64_t queued_groups = 0;
};
// How many workers to add to a phase on `workers` workers, up to `most` in all: none unless its
// tests prove at least kJoinPace times slower than estimated, after at least what starting a
// worker costs (the rule of `workers_beside_pay`), and the rest, projected at that pace, ends
// sooner with them. The workers at work go on meanwhile; each added one takes a queued group.
std::uint64_t workers_to_add(const PhasePace& pace, std::uint64_t workers, std::uint64_t most,
                             double worker_start_ms, const RunCosts& costs = {});

// The workers an automatic parallel plan takes: the candidate count, at most one per CPU.
std::uint64_t automatic_workers(std::uint64_t candidate, std::uint64_t cpus);

// What the first run of a test is expected to take, from its pre-scan (no timing yet): the weights
// rank tests by their cost (a fixed base, a tenth per statement, 3 per fixture, the sleeps they
// name); taken as milliseconds they put a trivial test at 2 ms, where it takes a few microseconds.
// The estimate keeps what a test names of real time (its sleeps, or a body of ten statements or
// more, and the sleeps of its module's fixtures it sets up) and counts the rest at the cost of
// running a small test.
double first_run_ms(const discovery::PrescanItem& item);

ExecutionPlan plan_execution(std::vector<ModuleGroup> groups, const PlanInputs& in);
std::pair<std::vector<ModuleGroup>, std::vector<ModuleGroup>> partition_inprocess_groups(std::vector<ModuleGroup> groups);

// Anchors of the fixture modules that declare package-lifetime fixtures (duplicates kept).
std::vector<std::string> declaring_package_dirs(const std::vector<FixtureModule>& modules);
// Sorted by path component, without duplicates.
std::vector<std::string> sorted_declaring_dirs(const std::vector<FixtureModule>& modules);
// (inside one of the directories, outside all of them), order kept.
std::pair<std::vector<ModuleGroup>, std::vector<ModuleGroup>> unarrange_declaring_subtrees(
    std::vector<ModuleGroup> batch, const std::vector<std::string>& dirs);
// Moves arranged modules under declaring directories to the worker groups; drops empty batches.
void apply_declaring_subtrees(ExecutionPlan& plan, const std::vector<std::string>& dirs);

// Whole-component prefix: tests/a is not under tests/ab.
bool path_under(std::string_view path, std::string_view dir);
std::uint64_t count_tests(const std::vector<ModuleGroup>& groups);

}  // namespace vornale::execution
