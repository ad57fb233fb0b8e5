#include "execution/parallel.hpp"

#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/py/py.hpp"
#include "execution/drain.hpp"
#include "execution/numbers.hpp"
#include "protocol/task.hpp"

namespace vornale::execution {

namespace {

constexpr std::string_view kSessionTarget = "_vornale::worker_session";
constexpr std::string_view kDrainTarget = "_vornale::parallel::drain";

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

std::optional<discovery::filter::TaskGroup> Scheduler::pop(const std::atomic<bool>* stop) {
    std::lock_guard lock(mutex);
    if (queue.empty() || (stop && stop->load())) return std::nullopt;
    auto g = std::move(queue.front());
    queue.pop_front();
    return g;
}

std::uint64_t drain_timeout_secs(std::optional<std::uint64_t> timeout) {
    return timeout ? saturating_add(*timeout, 30) : 600;
}

PoolGuard::~PoolGuard() {
    if (!workers.empty()) kill_pool(std::move(workers));
}

std::vector<WorkerProcess> prewarm_workers(const std::string& python, std::uint64_t count) {
    std::vector<WorkerProcess> out;
    for (std::uint64_t i = 0; i < count; ++i)
        if (auto w = setup_worker_process(python)) out.push_back(std::move(*w));
    return out;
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
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<InFlightSet> in_flight;
    protocol::TaskSettings task;
    std::vector<std::string> process_fixture_names;
    std::uint64_t drain_secs = 600;
};

struct WorkerParams {
    std::shared_ptr<const Shared> shared;
    Sender<WorkerMessage> tx;
    std::uint64_t session = 0;
};

// Waits for the worker's exit; one that outlives the drain time-out after its input closed is killed.
void reap(WorkerProcess& worker, std::uint64_t secs) {
    if (worker.pid() <= 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<std::uint64_t>(secs, 1u << 30));
    auto pause = std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < deadline) {
        if (worker.try_wait()) return;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    worker.kill();
    worker.wait();
}

void run_worker_loop(WorkerProcess worker, WorkerParams p) {
    const Shared& s = *p.shared;
    bool tail = true;
    std::string line;
    while (!s.stop->load(std::memory_order_relaxed)) {
        auto group = s.scheduler->pop(s.stop.get());
        if (!group) break;
        auto items = group->items();
        line.clear();
        protocol::write_task(line, *group, s.task);
        line.push_back('\n');
        std::string error;
        if (!worker.write_all(line, error)) {
            log::warn(kSessionTarget, "failed to send task to worker — emitting error for all group items",
                      {{"module", group->modules.front().path}, {"error", error}});
            for (const auto& item : items)
                p.tx.send(message::Result{item->node_id, TestOutcome::crashed_sentinel(), 0.0, p.session});
            break;
        }
        {
            std::lock_guard lock(s.in_flight->mutex);
            for (const auto& item : items) s.in_flight->ids.insert(item->node_id.str());
        }
        auto outcome = drain_worker_results(worker.lines(), items.size(), s.drain_secs, p.tx, p.session);
        if (!handle_drain_outcome(outcome, items, group->modules.front().path, s.process_fixture_names, p.session,
                                  worker, p.tx, s.drain_secs)) {
            tail = false;
            break;
        }
    }
    if (tail) {
        worker.close_stdin();
        drain_until_eof(worker.lines(), s.drain_secs, p.tx, p.session);
    }
    worker.lines().reset();
    worker.close_stdin();
    reap(worker, s.drain_secs);
}

void session_body(std::optional<WorkerProcess> prewarmed, WorkerParams p, const std::string* python,
                  const std::vector<std::string>* args) {
    try {
        std::optional<WorkerProcess> worker = std::move(prewarmed);
        if (!worker) worker = args->empty() ? setup_worker_process(*python) : setup_worker_process(*python, *args);
        if (!worker) return;
        run_worker_loop(std::move(*worker), std::move(p));
    } catch (...) {
        // Nothing may escape a thread body: it would end the user's interpreter.
    }
}

// Reports one result on the calling thread; the outcome when it was reported.
const TestOutcome* handle_worker_result(message::Result& r,
                                        const std::unordered_map<std::string_view, TestItemPtr>& items,
                                        report::Reporter& reporter, std::vector<TestTiming>& timings,
                                        const ParallelContext* context) {
    auto it = items.find(r.node_id.view());
    if (it == items.end()) {
        log::warn(kDrainTarget, "worker sent unknown node_id — skipping result", {{"node_id", r.node_id.view()}});
        return nullptr;
    }
    reporter.test_started(*it->second);
    reporter.test_completed(*it->second, r.outcome, context, r.duration_ms);
    timings.push_back({it->second->node_id, r.duration_ms, r.outcome.kind()});
    return &r.outcome;
}

}  // namespace

PhaseResult run_phase_parallel(std::vector<discovery::filter::TaskGroup> groups, const ParallelSettings& settings,
                               std::uint64_t workers, const WorkerPayloads& payloads,
                               std::vector<std::string> process_fixture_names, const std::string& python,
                               report::Reporter& reporter, std::vector<WorkerProcess> pool) {
    std::size_t threads = std::min<std::size_t>(std::max<std::uint64_t>(workers, 1), std::max<std::size_t>(groups.size(), 1));
    PhaseResult result;
    std::unordered_map<std::string_view, TestItemPtr> items;
    std::size_t total = 0;
    for (const auto& g : groups)
        for (const auto& m : g.modules) total += m.items.size();
    items.reserve(total);
    for (const auto& g : groups)
        for (const auto& m : g.modules)
            for (const auto& item : m.items) items.emplace(item->node_id.view(), item);
    result.timings.reserve(total);

    auto shared = std::make_shared<Shared>();
    shared->scheduler = std::make_shared<Scheduler>();
    for (auto& g : groups) shared->scheduler->queue.push_back(std::move(g));
    shared->stop = std::make_shared<std::atomic<bool>>(false);
    shared->in_flight = std::make_shared<InFlightSet>();
    shared->task = protocol::TaskSettings{*payloads.conftest_paths, *payloads.fixture_modules, *payloads.plugins,
                                          settings.timeout, settings.keep_tmp, settings.rootdir,
                                          settings.show_locals, settings.show_internals};
    shared->process_fixture_names = std::move(process_fixture_names);
    shared->drain_secs = drain_timeout_secs(settings.timeout);

    auto [tx, rx] = make_channel<WorkerMessage>(0);
    std::vector<std::thread> sessions;
    sessions.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        std::optional<WorkerProcess> prewarmed;
        if (!pool.empty()) {
            prewarmed = std::move(pool.back());
            pool.pop_back();
        }
        WorkerParams params{shared, tx, i};
        sessions.emplace_back(session_body, std::move(prewarmed), std::move(params), &python, &settings.worker_args);
    }
    if (!pool.empty()) kill_pool(std::move(pool));
    tx.reset();

    std::uint64_t failures = 0;
    while (true) {
        std::optional<WorkerMessage> msg;
        if (PyGILState_Check()) {
            py::Unlocked unlocked;
            msg = rx.recv();
        } else {
            msg = rx.recv();
        }
        if (!msg) break;
        if (auto* d = std::get_if<message::Diagnostic>(&*msg)) {
            reporter.record_diagnostics({std::move(d->entry)});
            continue;
        }
        auto& r = std::get<message::Result>(*msg);
        {
            std::lock_guard lock(shared->in_flight->mutex);
            shared->in_flight->ids.erase(r.node_id.str());
        }
        ParallelContext context{shared->in_flight, r.session + 1};
        const TestOutcome* reported = handle_worker_result(r, items, reporter, result.timings, &context);
        if (reported && reported->is_failure()) {
            ++failures;
            if (settings.maxfail != 0 && failures >= settings.maxfail) {
                result.interrupted = true;
                // Set before the queue is drained, so no session takes a group that is then also
                // reported as lost.
                shared->stop->store(true);
                break;
            }
        }
    }
    rx.reset();
    while (auto group = shared->scheduler->pop()) {
        for (const auto& module : group->modules)
            for (const auto& item : module.items) {
                message::Result r{item->node_id, TestOutcome::crashed_sentinel(), 0.0, 0};
                handle_worker_result(r, items, reporter, result.timings, nullptr);
            }
    }
    shared->stop->store(true);
    {
        std::optional<py::Unlocked> unlocked;
        if (PyGILState_Check()) unlocked.emplace();
        for (auto& t : sessions) t.join();
    }
    return result;
}

}  // namespace vornale::execution
