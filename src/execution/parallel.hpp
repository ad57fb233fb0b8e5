// The worker phase: payloads every task carries, the messages sessions send to the calling thread,
// the shared queue, the pool of started workers and the phase itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "core/types/diagnostic.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "core/types/parallel_context.hpp"
#include "core/types/task_group.hpp"
#include "execution/arrange.hpp"
#include "execution/channel.hpp"
#include "execution/phase.hpp"
#include "execution/worker_process.hpp"
#include "report/traits.hpp"

namespace vornale::execution {

struct WorkerPayloads {
    std::shared_ptr<const std::string> conftest_paths;
    std::shared_ptr<const std::string> fixture_modules;
    std::shared_ptr<const std::string> plugins;

    static std::expected<WorkerPayloads, std::string> make(const std::vector<std::string>& conftest_paths,
                                                           const std::vector<FixtureModule>& fixture_modules,
                                                           const std::vector<std::string>& plugin_modules,
                                                           const std::map<std::string, config::TomlValue>& settings);
};

namespace message {
struct Result {
    NodeId node_id;
    TestOutcome outcome;
    DurationMs duration_ms = 0;
    std::uint64_t session = 0;
    // A substitute for a worker that was lost or killed, not the test's own answer.
    bool lost = false;
    // A substitute for a test that never started: its worker was lost or killed before it. Not a
    // failure of the run's limit, and not reported at all once the run stops.
    bool unstarted = false;
    // The test itself, as the session handed it out: the calling thread reports it without looking
    // its node id up.
    TestItemPtr item{};
};
struct Diagnostic {
    DiagnosticEntry entry;
};
// A session sent a task group to its worker: its tests run in this order.
struct GroupStarted {
    std::vector<TestItemPtr> items;
    std::uint64_t session = 0;
};
// The session is done with its group: tests of it without a result never ran.
struct GroupEnded {
    std::uint64_t session = 0;
    // How long the session's worker was at the group, from taking it to its last answer.
    double ms = 0.0;
};
// A worker stopped on Ctrl-C or a test's KeyboardInterrupt: the run stops as for Ctrl-C.
struct Interrupted {};
}  // namespace message
using WorkerMessage =
    std::variant<message::Result, message::Diagnostic, message::GroupStarted, message::GroupEnded, message::Interrupted>;

// The phase's stop request: after kStopFinishRunning no test starts and running ones finish.
inline constexpr int kStopRunning = 0;
inline constexpr int kStopFinishRunning = 1;
// A module that took the worker holding it this long to import is worth waiting for that worker.
inline constexpr double kWaitForHolderMs = 100.0;

struct Scheduler {
    std::mutex mutex;
    std::deque<TaskGroup> queue;
    // Groups taken ahead of need (`pop_ahead`) that their session has neither begun nor given back.
    std::size_t ahead = 0;
    std::condition_variable ahead_settled;
    // Modules the phase's workers hold imported (they collected them), whichever worker it is, and
    // what importing each took its worker; set before any session starts.
    CollectedFiles held;
    // Woken whenever a group leaves the queue or comes back to it, and on a stop.
    std::condition_variable changed;
    // Takes the front group; nothing once a stop is requested (checked under the queue's lock).
    // Among the first few groups, one whose module is in `imported` goes first: the worker that
    // asks has that module imported already; failing that, one of its own further on, and then
    // one whose module no worker holds: a worker that took a module another holds would import
    // it once more. Where only such groups are left, the one quickest to import goes; one that took
    // its holder kWaitForHolderMs or more is left to that holder for as long as importing it again
    // would take, the holder taking it as soon as it is back for more (a worker that is gone never
    // is). With `wait_for_ahead`, an empty queue is final only
    // once no group taken ahead may come back.
    // Without `wait_for_holder` (this process, which must go on reading the workers' answers and
    // watching for Ctrl-C) it takes what it chose at once.
    std::optional<TaskGroup> pop(const std::atomic<int>* stop = nullptr,
                                                    const CollectedFiles* imported = nullptr,
                                                    bool wait_for_ahead = false, bool wait_for_holder = true);
    // The same, only while more than `spare` groups are queued: a group taken ahead of need must
    // not keep a worker that is free from the last ones. Settled by `begin_ahead` or `give_back`.
    // Nor one expected to take `most_ms` or more: held behind another, it would keep a free worker
    // from it.
    std::optional<TaskGroup> pop_ahead(const std::atomic<int>* stop, std::size_t spare,
                                       const CollectedFiles* imported = nullptr,
                                       double most_ms = std::numeric_limits<double>::infinity());
    // A group taken ahead is now its worker's own.
    void begin_ahead();
    // Puts back at the front a group taken ahead but never started.
    void give_back(TaskGroup group);
    // Raises the stop request under the queue's lock, so that no group is taken after it.
    void request_stop(std::atomic<int>& stop, int level);

private:
    // The group a worker that holds `imported` takes next, as `pop` says (the queue not empty; the
    // lock held).
    std::deque<TaskGroup>::iterator choose(const CollectedFiles* imported);
    // What importing the group's module again would cost a worker that holds `imported`: what it took
    // the worker that holds it, else nothing.
    double import_elsewhere_ms(const TaskGroup& group, const CollectedFiles* imported) const;
    TaskGroup take(std::deque<TaskGroup>::iterator at);
    // The workers (by their set of imported modules) that found no group of theirs left.
    std::unordered_set<const CollectedFiles*> done_with_own;
};

// The modules the phase's workers hold (each worker's files and what importing each took it), with
// what importing each again would cost another worker: what it took, less, in each worker's
// largest import, what all of theirs share (the package under test, which every worker has
// imported once it has imported any file).
CollectedFiles held_import_ms(const std::vector<const CollectedFiles*>& by_worker);

// Owns workers started ahead of need until a phase takes them; kills what is left.
struct PoolGuard {
    std::vector<WorkerProcess> workers;
    PoolGuard() = default;
    PoolGuard(PoolGuard&&) = default;
    // Kills what the guard held before.
    PoolGuard& operator=(PoolGuard&& other) noexcept;
    ~PoolGuard();
    // Hands over the workers.
    std::vector<WorkerProcess> take();

    // How many workers were asked for, whether or not they started.
    std::uint64_t requested = 0;
};

// Starts `count` workers on the calling thread, which must outlive them (they die with the thread
// that starts them), and keeps those that started, in order. Their reader threads start with the
// sessions that take them (`WorkerProcess::start_reading`).
std::vector<WorkerProcess> prewarm_workers(const std::string& python, std::uint64_t count,
                                           const std::vector<std::string>& args = worker_module_args());
// Starts `count` workers one after the other on the calling thread, while the run has barely begun:
// no thread of the run's own is left behind for project code to find, and the starts cost the
// machine less than threads of their own would while the new interpreters take every core.
PoolGuard start_workers_now(const std::string& python, std::uint64_t count);
void kill_pool(std::vector<WorkerProcess> pool);

struct ParallelSettings {
    std::uint64_t maxfail = 0;
    std::optional<std::uint64_t> timeout;
    std::string keep_tmp = "cleanup";
    std::string rootdir;
    bool show_locals = false;
    bool show_internals = false;
    // The program every worker runs and its arguments; the worker module when empty.
    std::vector<std::string> worker_args;
    // Whether the phase measures what starting its workers cost (PhaseResult::worker_start_ms): from
    // each worker's start to its first answer. Only a phase that finds its workers still starting
    // can: one that waited for workers started long before would time its own wait.
    bool measure_start = false;
    // The workers were started for this phase just before it, nothing run in between: none sat
    // ready waiting for it, and the time the run took to start them all is part of their start.
    bool started_for_phase = false;
    // What the run's timing cache had the phase's tests take, all of them timed: the workers' cost
    // beyond the tests' times (PhaseResult::costs) is measured against it, as the plan weighs it.
    // None: against the times the workers report.
    std::optional<double> timed_ms;
    // This process runs groups of the same queue meanwhile (`WorkerPhase::take_here`): the answers
    // wait while it runs a test, so the phase measures neither the workers' start nor their costs.
    bool beside_this_process = false;
    // The modules this process imported to collect them, and what each took it: beside the workers
    // it runs those first, and they are held as a worker's collected modules are, so that no worker
    // imports one again that this process will run sooner.
    CollectedFiles here_imported;
    // A phase of an automatic plan whose tests nothing timed: it takes more workers, up to
    // `most_workers` in all, once its tests prove far slower than estimated (`workers_to_add`).
    // `joined(added, before)` tells the run. Not beside this process.
    struct Widening {
        std::uint64_t most_workers = 0;
        double start_ms = 0.0;
        RunCosts costs;
        std::function<void(std::uint64_t, std::uint64_t)> joined;
    };
    std::optional<Widening> widen;
};

// A worker phase begun, its sessions taking groups from its queue: this process may take groups of
// the same queue and run them itself meanwhile (`take_here`), handling the workers' messages between
// its tests (`pump`), before it waits for the rest (`finish`).
class WorkerPhase {
public:
    WorkerPhase(std::vector<TaskGroup> groups, const ParallelSettings& settings, std::uint64_t workers,
                const WorkerPayloads& payloads, std::vector<std::string> process_fixture_names,
                const std::string& python, report::Reporter& reporter, std::vector<WorkerProcess> pool);
    // A phase nobody finished is stopped and waited for.
    ~WorkerPhase();
    WorkerPhase(const WorkerPhase&) = delete;
    WorkerPhase& operator=(const WorkerPhase&) = delete;

    // Handles the messages the sessions sent so far, without waiting for more.
    void pump();
    // A group for this process to run: the front one no worker holds, as a session would choose it
    // without a module of its own; nothing once the queue is empty or the phase stopping.
    std::optional<TaskGroup> take_here();
    // This process was interrupted: no group goes out any more, the running ones finish.
    void interrupt();
    // Waits for every session to end, handling what they send, and says what the phase did.
    PhaseResult finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

PhaseResult run_phase_parallel(std::vector<TaskGroup> groups, const ParallelSettings& settings,
                               std::uint64_t workers, const WorkerPayloads& payloads,
                               std::vector<std::string> process_fixture_names, const std::string& python,
                               report::Reporter& reporter, std::vector<WorkerProcess> pool);

// What a phase's task groups took on the workers, from the session's side: the time at them, the
// tests' own times in that time (as the plan knows them), and how many tests answered.
struct GroupSpans {
    double span_ms = 0.0;
    double tests_ms = 0.0;
    std::uint64_t tests = 0;
};
// What a worker spends on a test beyond its own time: measured over the groups after each worker's
// first (`later`), joined by the first groups' stretches from their first answer on (`first_tails`)
// where the later groups hold fewer than kLeastMeasuredTests tests. None without a test to tell.
std::optional<double> worker_test_cost(const GroupSpans& later, const GroupSpans& first_tails);

// The drain time-out in seconds: the per-test time-out plus 30, or 600 without one.
std::uint64_t drain_timeout_secs(std::optional<std::uint64_t> timeout);

}  // namespace vornale::execution
