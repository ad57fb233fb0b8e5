#include "execution/parallel.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "core/py/py.hpp"
#include "core/threads/pieces.hpp"
#include "core/time/stopped.hpp"
#include "core/time/wait.hpp"
#include "execution/drain.hpp"
#include "execution/numbers.hpp"
#include "protocol/task.hpp"

namespace vornale::execution {

namespace {

constexpr std::string_view kSessionTarget = "_vornale::worker_session";
constexpr std::string_view kDrainTarget = "_vornale::parallel::drain";
// How deep into the queue a worker looks for a group of a module it has imported already.
constexpr std::size_t kAffinityWindow = 16;

// TOML values arrive in their JSON image; objects are re-keyed in byte order.
nlohmann::json sorted_json(const config::TomlValue& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, v] : value.items()) out[k] = sorted_json(v);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& v : value) out.push_back(sorted_json(v));
        return out;
    }
    return nlohmann::json::parse(value.dump());
}

}  // namespace

std::expected<WorkerPayloads, std::string> WorkerPayloads::make(const std::vector<std::string>& conftest_paths,
                                                                 const std::vector<FixtureModule>& fixture_modules,
                                                                 const std::vector<std::string>& plugin_modules,
                                                                 const std::map<std::string, config::TomlValue>& settings) {
    try {
        WorkerPayloads p;
        p.conftest_paths = std::make_shared<const std::string>(nlohmann::json(conftest_paths).dump());
        p.fixture_modules = std::make_shared<const std::string>(fixture_modules_json(fixture_modules));
        nlohmann::json plugins = nlohmann::json::object();
        plugins["modules"] = plugin_modules;
        nlohmann::json s = nlohmann::json::object();
        for (const auto& [k, v] : settings) s[k] = sorted_json(v);
        plugins["settings"] = std::move(s);
        p.plugins = std::make_shared<const std::string>(plugins.dump());
        return p;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

CollectedFiles held_import_ms(const std::vector<const CollectedFiles*>& by_worker) {
    CollectedFiles held;
    // Each worker paid what the files share in its largest import; the least of those is what they
    // share, where two workers or more tell.
    std::vector<std::pair<const std::string*, double>> largest;
    for (const auto* files : by_worker) {
        if (files == nullptr || files->empty()) continue;
        auto top = files->begin();
        for (auto it = files->begin(); it != files->end(); ++it)
            if (it->second > top->second) top = it;
        largest.emplace_back(&top->first, std::max(0.0, top->second));
    }
    double shared = 0.0;
    if (largest.size() >= 2) {
        shared = largest.front().second;
        for (const auto& [path, ms] : largest) shared = std::min(shared, ms);
    }
    for (const auto* files : by_worker) {
        if (files == nullptr) continue;
        for (const auto& [path, ms] : *files) held.emplace(path, ms >= 0.0 && std::isfinite(ms) ? ms : 0.0);
    }
    for (const auto& [path, ms] : largest) held[*path] = std::max(0.0, ms - shared);
    return held;
}

std::deque<TaskGroup>::iterator Scheduler::choose(const CollectedFiles* imported) {
    auto held_by = [](const auto& modules) {
        return [&modules](const TaskGroup& g) { return !g.modules.empty() && modules.contains(g.modules.front().path); };
    };
    // A few groups deep only: the queue's order (the longest first) still holds by and large.
    const auto window = queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue.size(), kAffinityWindow));
    const bool holds = imported && !imported->empty();
    auto at = holds ? std::find_if(queue.begin(), window, held_by(*imported)) : window;
    // Then one of its own further on, before the others': it costs this worker no import, and
    // another worker would import it once more. Once none is left, it looks no more.
    if (at == window && holds && !done_with_own.contains(imported)) {
        at = std::find_if(window, queue.end(), held_by(*imported));
        if (at == queue.end()) {
            done_with_own.insert(imported);
            at = window;
        }
    }
    if (at != window) return at;
    if (held.empty()) return queue.begin();
    at = std::find_if_not(queue.begin(), window, held_by(held));
    if (at != window) return at;
    // Only modules other workers hold are left within reach: the one quickest to import again.
    return std::min_element(queue.begin(), window, [&](const TaskGroup& a, const TaskGroup& b) {
        return import_elsewhere_ms(a, imported) < import_elsewhere_ms(b, imported);
    });
}

double Scheduler::import_elsewhere_ms(const TaskGroup& group, const CollectedFiles* imported) const {
    if (group.modules.empty()) return 0.0;
    const std::string& path = group.modules.front().path;
    if (imported && imported->contains(path)) return 0.0;
    const auto it = held.find(path);
    return it == held.end() || !(it->second >= 0.0) ? 0.0 : it->second;
}

TaskGroup Scheduler::take(std::deque<TaskGroup>::iterator at) {
    auto g = std::move(*at);
    queue.erase(at);
    changed.notify_all();
    return g;
}

std::optional<TaskGroup> Scheduler::pop(const std::atomic<int>* stop,
                                                           const CollectedFiles* imported,
                                                           bool wait_for_ahead, bool wait_for_holder) {
    std::unique_lock lock(mutex);
    auto stopped = [&] { return stop && stop->load() != kStopRunning; };
    if (wait_for_ahead) ahead_settled.wait(lock, [&] { return !queue.empty() || ahead == 0 || stopped(); });
    if (queue.empty() || stopped()) return std::nullopt;
    auto at = choose(imported);
    // A module slow to import that another worker holds: that worker takes it once it is back for
    // more, sooner as a rule than importing it here would take, which bounds the wait.
    const auto since = std::chrono::steady_clock::now();
    for (double ms = wait_for_holder ? import_elsewhere_ms(*at, imported) : 0.0; ms >= kWaitForHolderMs;
         ms = import_elsewhere_ms(*at, imported)) {
        const auto until = since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double, std::milli>(ms));
        // Chosen again whether or not the time is up: while this thread waited, others took groups
        // and gave them back, and the one chosen before may have moved or gone.
        const bool timed_out = changed.wait_until(lock, until) == std::cv_status::timeout;
        if (queue.empty() || stopped()) return std::nullopt;
        at = choose(imported);
        if (timed_out) break;
    }
    return take(at);
}

std::optional<TaskGroup> Scheduler::pop_ahead(const std::atomic<int>* stop, std::size_t spare,
                                              const CollectedFiles* imported, double most_ms) {
    std::lock_guard lock(mutex);
    if (queue.size() <= spare || (stop && stop->load() != kStopRunning)) return std::nullopt;
    auto at = choose(imported);
    // Never one its holder would rather run: taken ahead, it would wait behind this worker's group.
    if (import_elsewhere_ms(*at, imported) >= kWaitForHolderMs) return std::nullopt;
    if (!(at->estimate_ms() < most_ms)) return std::nullopt;
    auto g = take(at);
    ++ahead;
    return g;
}

void Scheduler::begin_ahead() {
    {
        std::lock_guard lock(mutex);
        --ahead;
    }
    ahead_settled.notify_all();
}

void Scheduler::give_back(TaskGroup group) {
    {
        std::lock_guard lock(mutex);
        queue.push_front(std::move(group));
        --ahead;
    }
    ahead_settled.notify_all();
    changed.notify_all();
}

void Scheduler::request_stop(std::atomic<int>& stop, int level) {
    {
        std::lock_guard lock(mutex);
        if (stop.load() < level) stop.store(level);
    }
    ahead_settled.notify_all();
    changed.notify_all();
}

std::optional<double> worker_test_cost(const GroupSpans& later, const GroupSpans& first_tails) {
    GroupSpans used = later;
    if (later.tests < kLeastMeasuredTests) {
        used.span_ms += first_tails.span_ms;
        used.tests_ms += first_tails.tests_ms;
        used.tests += first_tails.tests;
    }
    if (used.tests == 0 || !std::isfinite(used.span_ms) || !std::isfinite(used.tests_ms)) return std::nullopt;
    return std::max(0.0, used.span_ms - used.tests_ms) / static_cast<double>(used.tests);
}

std::uint64_t drain_timeout_secs(std::optional<std::uint64_t> timeout) {
    return timeout ? saturating_add(*timeout, 30) : 600;
}

PoolGuard::~PoolGuard() {
    auto left = take();
    if (!left.empty()) kill_pool(std::move(left));
}

PoolGuard& PoolGuard::operator=(PoolGuard&& other) noexcept {
    if (this != &other) {
        auto left = take();
        if (!left.empty()) kill_pool(std::move(left));
        workers = std::move(other.workers);
        requested = std::exchange(other.requested, 0);
    }
    return *this;
}

std::vector<WorkerProcess> PoolGuard::take() { return std::exchange(workers, {}); }

std::vector<WorkerProcess> prewarm_workers(const std::string& python, std::uint64_t count,
                                           const std::vector<std::string>& args) {
    // Started by the calling thread, which outlives them: a worker dies with the thread that
    // started it (its parent-death signal), and threads of the run's own come and go.
    std::vector<WorkerProcess> out;
    // Nothing here calls Python.
    std::optional<py::Unlocked> unlocked;
    if (count > 0 && py::lock_held()) unlocked.emplace();
    for (std::uint64_t i = 0; i < count; ++i)
        if (auto worker = start_worker_process(python, args)) out.push_back(std::move(*worker));
    return out;
}

PoolGuard start_workers_now(const std::string& python, std::uint64_t count) {
    PoolGuard guard;
    guard.requested = count;
    for (std::uint64_t i = 0; i < count; ++i)
        if (auto worker = start_worker_process(python, worker_module_args())) guard.workers.push_back(std::move(*worker));
    return guard;
}

void kill_pool(std::vector<WorkerProcess> pool) {
    for (auto& w : pool) {
        w.kill();
        w.wait();
        w.lines().reset();
        w.close_stdin();
    }
}

namespace {

struct Shared {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<std::atomic<int>> stop;
    // The stop came from Ctrl-C (or a test's KeyboardInterrupt), not from the failure limit.
    std::shared_ptr<std::atomic<bool>> interrupted;
    protocol::TaskSettings task;
    std::vector<std::string> process_fixture_names;
    std::uint64_t drain_secs = 600;
    std::uint64_t maxfail = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> failures;
    // Sessions of the phase, and those whose thread has not ended yet: a phase may add sessions
    // while it runs, as long as any is left to hand their results on.
    mutable std::atomic<std::size_t> sessions{1};
    mutable std::atomic<std::size_t> live{0};
};

struct WorkerParams {
    std::shared_ptr<const Shared> shared;
    Sender<WorkerMessage> tx;
    std::uint64_t session = 0;
};

// What a worker gets to exit once every result is in and its teardowns are over (or it is gone):
// exit handlers and the interpreter's own shutdown, nothing more. One that is still there then (a
// thread that is not a daemon, an exit handler that never returns) is killed.
constexpr std::uint64_t kExitGraceSecs = 5;
// The same once the run is stopping: it ends within moments of the workers' teardowns.
constexpr std::uint64_t kStoppingExitGraceSecs = 1;

// Waits for the worker's exit for `secs` at most, then kills it; true when it had to be killed.
bool reap(WorkerProcess& worker, std::uint64_t secs) {
    if (worker.pid() <= 0) return false;
    // Time the run stands stopped (Ctrl-Z as it ends) is none of the worker's grace.
    const auto deadline = stopped::now() + waits::capped_seconds(secs);
    auto steady_deadline = [&] {
        return deadline + std::chrono::duration_cast<std::chrono::steady_clock::duration>(stopped::total());
    };
    while (auto exited = worker.wait_exit_until(steady_deadline())) {
        if (*exited) return false;
        if (stopped::now() < deadline) continue;  // stopped meanwhile: the grace goes on
        worker.kill();
        worker.wait();
        return true;
    }
    // Without a process descriptor to wait on: look again and again, less often the longer it takes.
    auto pause = std::chrono::microseconds(200);
    while (stopped::now() < deadline) {
        if (worker.try_wait()) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    if (worker.try_wait()) return false;
    worker.kill();
    worker.wait();
    return true;
}

void run_worker_loop(WorkerProcess worker, WorkerParams p) {
    const Shared& s = *p.shared;
    // A worker nobody can read is as good as one that did not start.
    if (!worker.start_reading()) return;
    StopWatch watch{s.stop.get(), &worker};
    watch.failures = s.failures.get();
    watch.maxfail = s.task.failure_gate ? s.maxfail : 0;
    watch.scheduler = s.scheduler.get();
    watch.seal = protocol::make_seal();
    bool tail = true;
    // Test tasks written to the worker so far: the worker counts those it read the same way, and a
    // drain knows its group by this number.
    std::uint64_t sent = 0;
    std::string line;
    // Writes a group's task to the worker; false when the worker cannot take it (its tests are
    // then reported lost, unless the run is stopping).
    auto send_task = [&](const TaskGroup& group, bool report_lost = true) {
        line.clear();
        protocol::write_task(line, group, s.task, watch.seal);
        line.push_back('\n');
        std::string error;
        if (worker.write_all(line, error)) {
            ++sent;
            return true;
        }
        log::warn(kSessionTarget, "failed to send task to worker — emitting error for all group items",
                  {{"module", group.modules.front().path}, {"error", error}});
        // A worker gone while the run stops (Ctrl-C reaches it too) ran none of these tests.
        if (report_lost && s.stop->load() == kStopRunning)
            for (const auto& item : group.items())
                p.tx.send(message::Result{item->node_id, TestOutcome::crashed_sentinel(), 0.0, p.session, true, false, item});
        return false;
    };
    // The next groups are written while the worker still runs this one, so that it never waits for
    // the run between two groups. Not under a failure limit: there the worker reads the run's word
    // after each failing test from the same input.
    // Only while groups are quick, where the wait between two would be a good share of each: a
    // long group holding the next one back would keep it from a worker that is free. As many as keep
    // the worker busy for kAheadFor while the run comes back for more (on a loaded machine a
    // thread wakes late, and one quick group is over before the next is written), within a budget
    // of bytes well below what the pipe holds, so that writing ahead never waits for the worker.
    const bool ahead = !s.task.failure_gate;
    constexpr auto kAheadBelow = std::chrono::milliseconds(20);
    constexpr auto kAheadFor = std::chrono::milliseconds(10);
    constexpr std::size_t kAheadMostGroups = 8;
    constexpr std::size_t kAheadMostBytes = 32 * 1024;
    std::optional<std::chrono::steady_clock::duration> last_group;
    struct Queued {
        TaskGroup group;
        std::size_t bytes = 0;
        std::uint64_t task = 0;
    };
    std::deque<Queued> queued;
    std::size_t queued_bytes = 0;
    auto write_ahead = [&] {
        if (!ahead || !last_group || *last_group >= kAheadBelow) return;
        const auto each = std::max<std::chrono::steady_clock::duration>(*last_group, std::chrono::microseconds(1));
        const std::size_t depth =
            std::clamp<std::size_t>(static_cast<std::size_t>(kAheadFor / each), 1, kAheadMostGroups);
        while (queued.size() < depth) {
            // Never from the last groups, as many as all the sessions could hold ahead: a group
            // whose time nothing told (a first run's module fixture) may take far longer than those
            // before it, and only groups still queued go to whichever worker is free first.
            auto next = s.scheduler->pop_ahead(s.stop.get(), s.sessions.load() * kAheadMostGroups, &worker.collected(),
                                               std::chrono::duration<double, std::milli>(kAheadBelow).count());
            if (!next) return;
            line.clear();
            protocol::write_task(line, *next, s.task, watch.seal);
            line.push_back('\n');
            std::string error;
            // Past the budget (one group always goes), or the worker is gone (the group it runs finds
            // out): another session runs it.
            if ((!queued.empty() && queued_bytes + line.size() > kAheadMostBytes) || !worker.write_all(line, error)) {
                s.scheduler->give_back(std::move(*next));
                return;
            }
            queued_bytes += line.size();
            queued.push_back({std::move(*next), line.size(), ++sent});
        }
    };
    while (true) {
        std::optional<TaskGroup> group;
        if (!queued.empty()) {
            // Already with the worker, which may have started it before any stop reached it: its
            // answers are read whatever the run's state.
            group = std::move(queued.front().group);
            watch.task = queued.front().task;
            queued_bytes -= queued.front().bytes;
            queued.pop_front();
            s.scheduler->begin_ahead();
        } else {
            if (s.stop->load(std::memory_order_relaxed) != kStopRunning) break;
            // A group another session took ahead of need comes back when that worker is lost.
            group = s.scheduler->pop(s.stop.get(), &worker.collected(), true);
            if (!group) break;
            if (!send_task(*group)) break;
            watch.task = sent;
        }
        const auto began = std::chrono::steady_clock::now();
        write_ahead();
        auto items = group->items();
        p.tx.send(message::GroupStarted{items, p.session});
        auto outcome = drain_worker_results(worker.lines(), items, s.drain_secs, p.tx, p.session, &watch);
        // A worker lost or killed in the middle of a test: that test failed, and when it reaches
        // the failure limit the group's tests after it never started and go unreported.
        bool cut_short = outcome.end == DrainOutcome::End::WorkerExited || outcome.end == DrainOutcome::End::TimedOut ||
                         outcome.end == DrainOutcome::End::Damaged;
        if (cut_short && outcome.count < items.size() && s.stop->load() == kStopRunning) watch.count_failure();
        bool go_on = handle_drain_outcome(outcome, items, group->modules.front().path, s.process_fixture_names,
                                          p.session, worker, p.tx, s.stop->load(), s.interrupted->load());
        last_group = std::chrono::steady_clock::now() - began;
        p.tx.send(message::GroupEnded{p.session, std::chrono::duration<double, std::milli>(*last_group).count()});
        if (!go_on) {
            // A worker that stopped at the run's request is alive and still tears down.
            tail = outcome.end == DrainOutcome::End::Stopped;
            break;
        }
    }
    // Groups written ahead that the worker never got to (it was lost, killed or stopped within the
    // group before): none of their tests started, and other workers run them, in their order.
    while (!queued.empty()) {
        s.scheduler->give_back(std::move(queued.back().group));
        queued.pop_back();
    }
    TailEnd end = TailEnd::Closed;
    if (tail) {
        worker.close_stdin();
        end = drain_until_eof(worker.lines(), s.drain_secs, p.tx, p.session, &watch);
    }
    worker.lines().reset();
    worker.close_stdin();
    if (end == TailEnd::Abandoned) {
        // Silent past the watchdog while it tore down: it is killed now, its teardowns unfinished.
        worker.kill();
        worker.wait();
        warn_skipped_process_teardowns(s.process_fixture_names, p.session, "killed as unresponsive", p.tx);
        return;
    }
    const std::uint64_t grace = s.stop->load() == kStopRunning ? kExitGraceSecs : kStoppingExitGraceSecs;
    if (reap(worker, grace)) {
        log::warn(kSessionTarget, "worker did not exit after its last task; killed", {{"worker_id", std::to_string(p.session)}});
        p.tx.send(message::Diagnostic{DiagnosticEntry::from_wire(
            "warning", "worker exit",
            fmt::format("worker {} had not exited {}s after its last task was done (a thread that is not a daemon, or "
                        "an exit handler that does not return?); it was killed",
                        p.session, grace),
            "", 0)});
    }
}

void session_body(std::optional<WorkerProcess> prewarmed, WorkerParams p, const std::string* python,
                  const std::vector<std::string>* args) {
    struct Ended {
        std::shared_ptr<const Shared> shared;
        ~Ended() { shared->live.fetch_sub(1); }
    } ended{p.shared};
    try {
        std::optional<WorkerProcess> worker = std::move(prewarmed);
        if (!worker) worker = args->empty() ? setup_worker_process(*python) : setup_worker_process(*python, *args);
        if (!worker) return;
        run_worker_loop(std::move(*worker), std::move(p));
    } catch (...) {
        // Nothing may escape a thread body: it would end the user's interpreter.
    }
}

// What the calling thread knows of one session's group: its tests not yet answered, in the order
// the worker runs them; the first of them is running once shown as started.
struct SessionProgress {
    std::deque<TestItemPtr> pending;
    bool front_started = false;
};

// The tests of every session's group that have no answer yet: what runs beside a result.
struct PendingTests final : InFlight {
    const std::vector<SessionProgress>& sessions;
    explicit PendingTests(const std::vector<SessionProgress>& s) : sessions(s) {}

    std::pair<std::vector<std::string>, std::size_t> sample(std::size_t most) const override {
        std::vector<std::string> some;
        std::size_t all = 0;
        for (const auto& session : sessions) {
            all += session.pending.size();
            for (const auto& item : session.pending) {
                if (some.size() >= most) break;
                some.push_back(item->node_id.str());
            }
        }
        return {std::move(some), all};
    }
};

// Adds the time from its making to its end to `total`.
struct Busy {
    double& total;
    std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now();
    ~Busy() { total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count(); }
};

// Reports results on the calling thread and keeps the running-tests view of every session.
struct Collector {
    report::Reporter& reporter;
    std::vector<TestTiming>& timings;
    std::vector<NodeId>& not_retried;
    std::vector<SessionProgress> sessions;
    const std::atomic<int>* stopping = nullptr;

    void start_front(SessionProgress& progress) {
        if (progress.front_started || progress.pending.empty()) return;
        reporter.test_started(*progress.pending.front());
        progress.front_started = true;
    }

    void group_started(message::GroupStarted& g) {
        if (g.session >= sessions.size()) return;
        auto& progress = sessions[g.session];
        progress.pending.assign(g.items.begin(), g.items.end());
        progress.front_started = false;
        start_front(progress);
    }

    void group_ended(const message::GroupEnded& g) {
        if (g.session >= sessions.size()) return;
        auto& progress = sessions[g.session];
        if (progress.front_started && !progress.pending.empty()) reporter.test_not_run(*progress.pending.front());
        progress.pending.clear();
        progress.front_started = false;
    }

    void drain_remaining_into_crashed(Scheduler& scheduler) {
        while (auto group = scheduler.pop()) {
            for (const auto& module : group->modules)
                for (const auto& item : module.items) {
                    message::Result r{item->node_id, TestOutcome::crashed_sentinel(), 0.0, 0, true, false, item};
                    handle_worker_result(r, std::nullopt, nullptr);
                }
        }
    }

    // Marks the test as no longer pending; true when it was already shown as started.
    bool take_pending(std::uint64_t session, const TestItem* item) {
        if (session >= sessions.size()) return false;
        auto& pending = sessions[session].pending;
        // Answers come in the order the worker runs its group: the first pending test, as a rule.
        auto it = std::find_if(pending.begin(), pending.end(), [&](const TestItemPtr& t) { return t.get() == item; });
        if (it == pending.end()) return false;
        bool started = it == pending.begin() && sessions[session].front_started;
        if (it == pending.begin()) sessions[session].front_started = false;
        pending.erase(it);
        return started;
    }

    // Reports one result; the outcome when it was reported.
    const TestOutcome* handle_worker_result(message::Result& r, std::optional<std::uint64_t> session,
                                            const ParallelContext* context) {
        if (!r.item) {
            log::warn(kDrainTarget, "a result without its test — skipping it", {{"node_id", r.node_id.view()}});
            return nullptr;
        }
        const TestItem& item = *r.item;
        // A test that never started is not reported once the run stops (as in a run in the calling
        // process); its group's substitute came after the stop.
        if (r.unstarted && stopping && stopping->load() != kStopRunning) {
            if (session) take_pending(*session, &item);
            return nullptr;
        }
        // First, so that the context shows what still runs beside this test.
        bool started = session && take_pending(*session, &item);
        if (!started) reporter.test_started(item);
        reporter.test_completed(item, r.outcome, context, r.duration_ms);
        timings.push_back({item.node_id, r.duration_ms, timing_outcome(r.outcome), names_stale_item(r.outcome)});
        if (r.lost) not_retried.push_back(item.node_id);
        if (session && *session < sessions.size()) start_front(sessions[*session]);
        return &r.outcome;
    }
};

}  // namespace

// While the workers run the tests this process waits for them, or runs tests of its own, looking for
// a stop request as it does: here a SIGSTOP's stop is counted too, so that the watchdog leaves it out,
// on a loaded machine as well, where the thread that takes the continue may run long after the watchdog.
struct CountContinues {
    CountContinues() noexcept {
        stopped::watch_continues();
        stopped::start_ticking();
    }
    ~CountContinues() {
        stopped::stop_ticking();
        stopped::unwatch_continues();
    }
    CountContinues(const CountContinues&) = delete;
    CountContinues& operator=(const CountContinues&) = delete;
};

struct WorkerPhase::State {
    CountContinues count_continues;
    ParallelSettings settings;
    report::Reporter& reporter;
    PhaseResult result;
    std::shared_ptr<Shared> shared;
    Receiver<WorkerMessage> rx;
    std::vector<std::thread> sessions;
    std::chrono::steady_clock::time_point phase_start;
    // When each session's worker started: a session without one starts its own at the phase's start.
    std::vector<std::chrono::steady_clock::time_point> started;
    std::optional<Collector> collector;
    // What a result's context shows as running beside it, read off the sessions' groups when asked.
    std::shared_ptr<const PendingTests> in_flight;
    bool watch_signals = false;
    std::uint64_t failures = 0;
    // Per session, when its first answer came (its first test's own time left out): the start of
    // the slowest worker is what starting them cost the phase.
    std::vector<std::optional<double>> first_answer;
    bool answers_whole = false;
    bool found_starting = true;
    // Per session, whether its worker waited ready when the phase began, holding no module it
    // collected, and whether its first answer came: what it took from the phase's start to that
    // answer is what such a worker still costs a plan that counts it as started.
    std::vector<bool> idle_ready, lead_seen;
    std::optional<double> ready_lead_ms;
    bool leads_whole = false;
    // What the tests cost beyond their own times, for later plans: the calling thread's time per
    // result, and the workers' time at their groups past the tests' own. A session's first group
    // is left out whole (its worker may still have been starting); of it only the stretch from its
    // first answer on counts, and only where the other groups hold too few tests to tell: with many
    // workers and few groups most groups are first ones. Any phase that lost a worker is left out,
    // and so is one beside tests of this process, whose answers wait while it runs them.
    struct SessionSpan {
        bool seen_group = false;
        double ms = 0.0;  // the answers' own times in the current group
        std::uint64_t answers = 0;
        // The first group: when its first answer came, and the answers after that one.
        std::optional<std::chrono::steady_clock::time_point> first_at;
        double tail_ms = 0.0;
        std::uint64_t tail_answers = 0;
    };
    std::vector<SessionSpan> spans;
    double handling_ms = 0.0, groups_ms = 0.0, answered_ms = 0.0, all_ms = 0.0;
    double tails_ms = 0.0, tail_answered_ms = 0.0;
    std::uint64_t handled = 0, answered = 0, tail_answered = 0, answers_all = 0;
    bool costs_whole = true;
    // Messages already taken off the channel: whatever waited there when one came is taken at
    // once and handled under one hold of the interpreter lock, not a release and a wake per result.
    std::deque<WorkerMessage> ready;
    bool finished = false;
    // A phase that may take more workers holds a sender for their sessions until it no longer may:
    // its channel closes only once that is gone.
    std::optional<Sender<WorkerMessage>> spare_tx;
    const std::string* python = nullptr;
    // The phase's tests, and what they were estimated at in one process.
    std::uint64_t tests = 0;
    double estimate_ms = 0.0;
    std::optional<std::chrono::steady_clock::time_point> first_result_at;
    std::chrono::steady_clock::time_point widen_looked{};

    State(const ParallelSettings& s, report::Reporter& r) : settings(s), reporter(r) {}

    void stop(int level) {
        result.interrupted = true;
        shared->scheduler->request_stop(*shared->stop, level);
    }

    // Ctrl-C: no test starts any more; the running ones finish (at a terminal the workers see the
    // same Ctrl-C and interrupt them).
    void look_for_interrupt() {
        if (watch_signals && interrupt::poll() && shared->stop->load() == kStopRunning) {
            shared->interrupted->store(true);
            stop(kStopFinishRunning);
        }
    }

    void handle(WorkerMessage& msg);
    // Adds sessions once the tests prove far slower than estimated, and lets go of the spare
    // sender once no more may come: the queue is empty, the phase stopping, or no session is left.
    void widen_on_pace();
    // Starts a session of its own worker; false when its thread could not start.
    bool add_session(std::optional<WorkerProcess> prewarmed, const Sender<WorkerMessage>& tx);
    PhaseResult finish();
};

WorkerPhase::WorkerPhase(std::vector<TaskGroup> groups, const ParallelSettings& settings, std::uint64_t workers,
                         const WorkerPayloads& payloads, std::vector<std::string> process_fixture_names,
                         const std::string& python, report::Reporter& reporter, std::vector<WorkerProcess> pool)
    : state_(std::make_unique<State>(settings, reporter)) {
    State& st = *state_;
    // Sessions read their settings through the state, which outlives them.
    const ParallelSettings& kept = st.settings;
    std::size_t threads = std::min<std::size_t>(std::max<std::uint64_t>(workers, 1), std::max<std::size_t>(groups.size(), 1));
    std::size_t total = 0;
    for (const auto& g : groups) {
        for (const auto& m : g.modules) total += m.items.size();
        st.estimate_ms += g.estimate_ms();
    }
    st.result.timings.reserve(total);

    auto shared = std::make_shared<Shared>();
    st.shared = shared;
    shared->scheduler = std::make_shared<Scheduler>();
    for (auto& g : groups) shared->scheduler->queue.push_back(std::move(g));
    shared->stop = std::make_shared<std::atomic<int>>(kStopRunning);
    shared->interrupted = std::make_shared<std::atomic<bool>>(false);
    shared->task = protocol::TaskSettings{*payloads.conftest_paths, *payloads.fixture_modules, *payloads.plugins,
                                          kept.timeout, kept.keep_tmp, kept.rootdir,
                                          kept.show_locals, kept.show_internals};
    shared->process_fixture_names = std::move(process_fixture_names);
    shared->drain_secs = drain_timeout_secs(kept.timeout);
    shared->maxfail = kept.maxfail;
    shared->failures = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared->task.failure_gate = kept.maxfail != 0;
    shared->sessions = threads;

    st.watch_signals = py::lock_held();
    // A Ctrl-C that came while the workers started: no group goes out.
    if (st.watch_signals && interrupt::poll()) {
        shared->stop->store(kStopFinishRunning);
        shared->interrupted->store(true);
    }

    auto [tx, rx] = make_channel<WorkerMessage>(0);
    st.rx = std::move(rx);
    st.sessions.reserve(threads);
    st.python = &python;
    st.tests = total;
    st.phase_start = std::chrono::steady_clock::now();
    log::debug(kSessionTarget, "worker phase starts", {{"groups", std::to_string(shared->scheduler->queue.size())}});
    st.started.assign(threads, st.phase_start);
    // The sessions take their workers from the back of the pool.
    std::vector<const CollectedFiles*> collected;
    for (std::size_t i = 0; i < std::min(threads, pool.size()); ++i) collected.push_back(&pool[pool.size() - 1 - i].collected());
    if (kept.beside_this_process) collected.push_back(&kept.here_imported);
    shared->scheduler->held = held_import_ms(collected);
    for (std::size_t i = 0; i < threads; ++i) {
        std::optional<WorkerProcess> prewarmed;
        if (!pool.empty()) {
            prewarmed = std::move(pool.back());
            pool.pop_back();
            st.started[i] = std::min(prewarmed->started_at(), st.phase_start);
        }
        // Looked at before its session's reader takes the worker's output.
        st.idle_ready.push_back(prewarmed && prewarmed->collected().empty() && prewarmed->waits_for_work());
        // The sessions that did start share the work; with none, every group is reported lost.
        if (!st.add_session(std::move(prewarmed), tx)) break;
    }
    if (!pool.empty()) kill_pool(std::move(pool));
    st.started.resize(st.sessions.size());
    st.idle_ready.resize(st.sessions.size());
    st.lead_seen.assign(st.sessions.size(), false);
    if (kept.widen && !kept.beside_this_process && st.sessions.size() < kept.widen->most_workers &&
        !st.sessions.empty())
        st.spare_tx = tx;
    tx.reset();

    st.collector.emplace(Collector{st.reporter, st.result.timings, st.result.not_retried,
                                   std::vector<SessionProgress>(st.sessions.size()), shared->stop.get()});
    st.in_flight = std::make_shared<const PendingTests>(st.collector->sessions);
    st.first_answer.assign(st.sessions.size(), std::nullopt);
    st.spans.assign(st.sessions.size(), State::SessionSpan{});
    st.answers_whole = kept.measure_start && !kept.beside_this_process;
    st.leads_whole = st.answers_whole;
    st.costs_whole = !kept.beside_this_process;
}

bool WorkerPhase::State::add_session(std::optional<WorkerProcess> prewarmed, const Sender<WorkerMessage>& tx) {
    WorkerParams params{shared, tx, sessions.size()};
    shared->live.fetch_add(1);
    try {
        sessions.emplace_back(session_body, std::move(prewarmed), std::move(params), python, &settings.worker_args);
    } catch (const std::exception& e) {
        shared->live.fetch_sub(1);
        log::error(kSessionTarget, "could not start a worker session thread", {{"error", e.what()}});
        return false;
    }
    if (sessions.size() > shared->sessions.load()) shared->sessions.store(sessions.size());
    return true;
}

void WorkerPhase::State::widen_on_pace() {
    if (!spare_tx) return;
    const auto now = std::chrono::steady_clock::now();
    // A look takes the queue's lock: a few a second are enough.
    if (now - widen_looked < std::chrono::milliseconds(10)) return;
    widen_looked = now;
    std::size_t queued = 0;
    {
        std::lock_guard lock(shared->scheduler->mutex);
        queued = shared->scheduler->queue.size();
    }
    if (queued == 0 || shared->stop->load() != kStopRunning || shared->live.load() == 0) {
        spare_tx.reset();
        return;
    }
    if (!first_result_at || handled >= tests) return;
    const auto& widen = *settings.widen;
    PhasePace pace;
    pace.done_ms = std::chrono::duration<double, std::milli>(now - *first_result_at).count();
    pace.done_tests = handled;
    pace.rest_tests = tests - handled;
    pace.estimate_ms = estimate_ms;
    pace.queued_groups = queued;
    const std::size_t before = sessions.size();
    const std::uint64_t added = workers_to_add(pace, before, widen.most_workers, widen.start_ms, widen.costs);
    if (added == 0) return;
    // Their starts and first answers are no measure of what starting the phase's workers cost, and
    // no result of theirs is a first answer of the phase.
    for (std::uint64_t i = 0; i < added; ++i) {
        started.push_back(now);
        collector->sessions.emplace_back();
        spans.emplace_back();
        if (!add_session(std::nullopt, *spare_tx)) {
            started.pop_back();
            collector->sessions.pop_back();
            spans.pop_back();
            break;
        }
    }
    spare_tx.reset();
    if (sessions.size() == before) return;
    // What the automatic plan took in the end: the next run starts as many while it collects.
    result.automatic_workers = sessions.size();
    if (widen.joined) widen.joined(sessions.size() - before, before);
}

WorkerPhase::~WorkerPhase() {
    if (state_ && !state_->finished) {
        state_->stop(kStopFinishRunning);
        (void)state_->finish();
    }
}

void WorkerPhase::pump() {
    State& st = *state_;
    if (st.finished) return;
    st.rx.take_queued(st.ready);
    while (!st.ready.empty()) {
        WorkerMessage msg = std::move(st.ready.front());
        st.ready.pop_front();
        st.handle(msg);
    }
}

std::optional<TaskGroup> WorkerPhase::take_here() {
    State& st = *state_;
    if (st.finished) return std::nullopt;
    return st.shared->scheduler->pop(st.shared->stop.get(), &st.settings.here_imported, false, false);
}

void WorkerPhase::interrupt() {
    State& st = *state_;
    if (st.finished) return;
    st.shared->interrupted->store(true);
    st.stop(kStopFinishRunning);
}

PhaseResult WorkerPhase::finish() { return state_->finish(); }

void WorkerPhase::State::handle(WorkerMessage& msg) {
    const Busy busy{handling_ms};
    if (auto* d = std::get_if<message::Diagnostic>(&msg)) {
        reporter.record_diagnostics({std::move(d->entry)});
        return;
    }
    if (auto* g = std::get_if<message::GroupStarted>(&msg)) {
        collector->group_started(*g);
        return;
    }
    if (auto* g = std::get_if<message::GroupEnded>(&msg)) {
        if (g->session < spans.size()) {
            auto& span = spans[g->session];
            if (span.seen_group) {
                groups_ms += g->ms;
                answered_ms += span.ms;
                answered += span.answers;
            } else if (span.first_at && span.tail_answers > 0) {
                tails_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                      *span.first_at).count();
                tail_answered_ms += span.tail_ms;
                tail_answered += span.tail_answers;
            }
            span = {true, 0.0, 0, std::nullopt, 0.0, 0};
        }
        collector->group_ended(*g);
        return;
    }
    if (std::holds_alternative<message::Interrupted>(msg)) {
        interrupt::request();
        shared->interrupted->store(true);
        stop(kStopFinishRunning);
        return;
    }
    auto& r = std::get<message::Result>(msg);
    ++handled;
    if (!first_result_at) first_result_at = std::chrono::steady_clock::now();
    if (r.lost || r.unstarted)
        costs_whole = false;
    else if (r.session < spans.size()) {
        auto& span = spans[r.session];
        span.ms += r.duration_ms;
        ++span.answers;
        if (!span.seen_group) {
            if (!span.first_at) {
                span.first_at = std::chrono::steady_clock::now();
            } else {
                span.tail_ms += r.duration_ms;
                ++span.tail_answers;
            }
        }
        all_ms += r.duration_ms;
        ++answers_all;
    }
    if (answers_whole && r.session < first_answer.size() && !first_answer[r.session]) {
        if (r.lost || r.unstarted) {
            answers_whole = false;  // a worker that did not start is no measure of a start
        } else {
            const std::chrono::duration<double, std::milli> since = std::chrono::steady_clock::now() - started[r.session];
            const std::chrono::duration<double, std::milli> before = phase_start - started[r.session];
            const double start = std::max(0.0, since.count() - r.duration_ms);
            first_answer[r.session] = start;
            // A worker that spent more of that time before the phase than in it may have sat
            // ready, waiting for the phase: its start took at most that long.
            if (!settings.started_for_phase && before.count() * 2.0 > start) found_starting = false;
        }
    }
    if (leads_whole && r.session < idle_ready.size() && idle_ready[r.session] && !lead_seen[r.session]) {
        lead_seen[r.session] = true;
        if (r.lost || r.unstarted) {
            leads_whole = false;
        } else {
            const std::chrono::duration<double, std::milli> since = std::chrono::steady_clock::now() - phase_start;
            ready_lead_ms = std::max(ready_lead_ms.value_or(0.0), std::max(0.0, since.count() - r.duration_ms));
        }
    }
    ParallelContext context{in_flight, r.session + 1};
    const TestOutcome* reported = collector->handle_worker_result(r, r.session, &context);
    if (reported && reported->is_failure() && !r.unstarted && shared->stop->load() == kStopRunning) {
        ++failures;
        // At the limit no new test starts; the ones running finish and are reported.
        if (settings.maxfail != 0 && failures >= settings.maxfail) stop(kStopFinishRunning);
    }
}

PhaseResult WorkerPhase::State::finish() {
    if (finished) return {};
    while (true) {
        std::variant<WorkerMessage, RecvTimeout, RecvClosed> next = RecvTimeout{};
        if (!ready.empty()) {
            next = std::move(ready.front());
            ready.pop_front();
        } else if (watch_signals || spare_tx) {
            std::optional<py::Unlocked> unlocked;
            if (watch_signals) unlocked.emplace();
            // A phase that may take more workers looks at its pace between the answers as well.
            const auto wait = spare_tx ? std::chrono::milliseconds(20) : std::chrono::milliseconds(100);
            next = rx.recv_until(std::chrono::steady_clock::now() + wait);
            if (std::holds_alternative<WorkerMessage>(next)) rx.take_queued(ready);
        } else if (auto m = rx.recv()) {
            next = std::move(*m);
            rx.take_queued(ready);
        } else {
            next = RecvClosed{};
        }
        look_for_interrupt();
        widen_on_pace();
        if (std::holds_alternative<RecvClosed>(next)) break;
        if (std::holds_alternative<RecvTimeout>(next)) continue;
        handle(std::get<WorkerMessage>(next));
    }
    finished = true;
    rx.reset();
    if (shared->stop->load() == kStopRunning) {
        // Groups no session took (their workers could not start) are reported lost; after a stop
        // they simply never ran.
        collector->drain_remaining_into_crashed(*shared->scheduler);
    }
    // A limit reached by the sessions' own count stops the phase as well.
    if (shared->stop->load() != kStopRunning) result.interrupted = true;
    // A session that never answered found no group left (the others took them): its start held
    // nothing up.
    if (answers_whole) {
        std::optional<double> slowest;
        for (const auto& a : first_answer)
            if (a) slowest = std::max(slowest.value_or(0.0), *a);
        (found_starting ? result.worker_start_ms : result.worker_start_at_most_ms) = slowest;
    }
    if (leads_whole && !result.interrupted) result.costs.ready_lead_ms = ready_lead_ms;
    if (costs_whole && !result.interrupted && answers_all >= kLeastMeasuredTests) {
        result.costs.result_ms = handling_ms / static_cast<double>(handled);
        // The tests' own times as the plan knew them: the workers time a test apart from what running
        // it costs them, one process times it with what it costs there.
        const double scale = settings.timed_ms && all_ms > 0.0 ? *settings.timed_ms / all_ms : 1.0;
        result.costs.worker_test_ms = worker_test_cost(
            {groups_ms, answered_ms * scale, answered}, {tails_ms, tail_answered_ms * scale, tail_answered});
    }
    if (result.worker_start_ms || result.worker_start_at_most_ms || result.costs.worker_test_ms)
        result.measured_workers = first_answer.size();
    shared->scheduler->request_stop(*shared->stop, kStopFinishRunning);
    {
        std::optional<py::Unlocked> unlocked;
        if (py::lock_held()) unlocked.emplace();
        for (auto& t : sessions) t.join();
    }
    return std::move(result);
}

PhaseResult run_phase_parallel(std::vector<TaskGroup> groups, const ParallelSettings& settings,
                               std::uint64_t workers, const WorkerPayloads& payloads,
                               std::vector<std::string> process_fixture_names, const std::string& python,
                               report::Reporter& reporter, std::vector<WorkerProcess> pool) {
    WorkerPhase phase(std::move(groups), settings, workers, payloads, std::move(process_fixture_names), python,
                      reporter, std::move(pool));
    return phase.finish();
}

}  // namespace vornale::execution
