#include "execution/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "collect/collection.hpp"
#include "core/log.hpp"
#include "core/threads/cores.hpp"
#include "core/threads/pieces.hpp"
#include "core/py/values.hpp"
#include "core/types/violation.hpp"
#include "execution/arrange.hpp"
#include "execution/inprocess.hpp"
#include "execution/numbers.hpp"
#include "execution/sched_diagnostics.hpp"
#include "execution/scheduler.hpp"
#include "protocol/convert.hpp"

namespace vornale::execution {

namespace ex = config::execution_mode;

std::uint64_t available_parallelism() { return threads::usable_cores(); }

std::optional<std::uint64_t> estimate_ms(std::uint64_t n, std::uint64_t k, double sum, std::optional<double> prescan) {
    if (n == 0) return std::nullopt;
    double value;
    if (2 * k >= n)
        value = sum;
    else if (!prescan)
        return std::nullopt;
    else if (k == 0)
        value = *prescan;
    else
        value = *prescan * (static_cast<double>(n - k) / static_cast<double>(n)) + sum;
    return saturating_u64(value);
}

std::optional<std::string> strict_error_message(const strict::StrictViolation& v) {
    if (const auto* per_test = std::get_if<strict::PerTestViolation>(&v.value))
        return strict::per_test_error(*per_test);
    return std::nullopt;
}

namespace {

InProcess inprocess_dispatch(const ExecutionContext& ctx) {
    const auto& c = *ctx.config;
    InProcess d;
    d.timeout = c.timeout;
    d.timeout_multiplier = c.timeout_multiplier;
    if (auto* debug = std::get_if<ex::Debug>(&c.execution)) {
        d.debug_mode = debug->always ? "always" : "post-mortem";
        // A debugging session must never be cut short by a time-out learnt from earlier runs.
        d.timeout_multiplier.reset();
    }
    d.keep_tmp = std::string(to_text(c.keep_tmp));
    d.show_locals = c.show_locals;
    d.show_internals = c.show_internals;
    d.session = ctx.session;
    d.cache = ctx.cache;
    d.maxfail = c.maxfail;
    return d;
}

void report_strict_errors(const std::vector<TestItemPtr>& strict_errored,
                          const std::vector<strict::StrictViolation>& violations, report::Reporter& reporter) {
    for (const auto& item : strict_errored) {
        std::optional<std::string> message;
        for (const auto& v : violations) {
            if (v.node_id() != item->node_id.view()) continue;
            if ((message = strict_error_message(v))) break;
        }
        if (!message) continue;
        reporter.test_started(*item);
        reporter.test_completed(*item, protocol::error_outcome(std::move(*message)), nullptr, 0.0);
    }
}

}  // namespace

WorkerStart worker_start(const config::Config& config, const TestCache& cache) {
    if (config.spawn_overhead_ms) return {*config.spawn_overhead_ms, WorkerStart::Configured};
    if (const auto measured = cache.worker_start_ms()) return {*measured, WorkerStart::Measured};
    return {kAssumedWorkerStartMs, WorkerStart::Assumed};
}

namespace {

std::vector<CountFigures> count_figures(const TestCache& cache) {
    std::vector<CountFigures> out;
    for (const auto& [count, figures] : cache.costs_by_workers())
        out.push_back({count, figures.start_ms, figures.worker_test_ms});
    return out;
}

// The workers started while collecting that the plan will count as begun. All of them at every
// count it may take, when as many as it takes at most are started (one per test file at most).
// Else, up to as many as collect most of the modules (each imports again what it did not): from the
// files imported on every run that the workers may collect, when there are enough to hand them some.
struct CountedBegun {
    std::uint64_t most = 0;
    bool all_started = false;
};
CountedBegun workers_counted_begun(std::uint64_t most, std::uint64_t modules, std::size_t collectable_files,
                                   std::size_t collectable_imports) {
    if (modules >= most) return {most, true};
    if (2 * collectable_imports < modules) return {};
    return {std::min<std::uint64_t>(most, collectable_files / collect::kFilesPerCollectingWorker), false};
}

// A run whose last automatic plan stayed in one process, as its plan weighed workers it had yet to
// start: workers started now, while it collects, have the time it measured from here to the plan to
// start in, and may well pay where a start at the plan would not. Only with that time measured and
// the tests timed; not where the project fixed the start's cost (the plan never counts it as begun).
std::optional<ExpectedWorkers> workers_that_pay_now(const config::Config& config, const TestCache& cache,
                                                    std::uint64_t tests, std::uint64_t modules,
                                                    std::size_t collectable_files, std::size_t collectable_imports) {
    const auto lead = cache.costs().lead_ms;
    if (!lead || config.spawn_overhead_ms || cache.timings().empty() || tests == 0) return std::nullopt;
    const std::uint64_t cores = available_parallelism();
    const std::uint64_t workers = automatic_workers(cores, cores);
    if (workers < 2) return std::nullopt;
    // The tests are matched to their times only by collection: until then they are taken at the
    // kept tests' mean.
    double sum = 0.0, longest = 0.0;
    for (const auto& [id, entry] : cache.timings()) {
        sum += entry.duration_ms;
        longest = std::max(longest, entry.duration_ms);
    }
    const double estimate = sum / static_cast<double>(cache.timings().size()) * static_cast<double>(tests);
    const WorkerStart start = worker_start(config, cache);
    const double left = std::max(0.0, start.ms - *lead);
    RunCosts costs = run_costs(cache);
    // Where no file is imported to collect it, one process imports what the tests share as it finds
    // its first test, as the plan weighs it.
    if (collectable_imports == 0 && cache.costs().ready_lead_ms) costs.shared_import_ms = *cache.costs().ready_lead_ms;
    // What the last automatic run found its workers would import again, and the longest module.
    longest = std::max(longest, cache.costs().longest_module_ms.value_or(0.0));
    // The last plan stayed in one process: as the plan itself, this changes its mind only for a
    // clear gain, or close estimates would start workers every other run.
    const std::vector<CountFigures> figures = count_figures(cache);
    // Started now, every count the plan will count as begun has as much of its start left; any
    // other is weighed as the plan will, at its whole start, or the plan would stop them again.
    const CountedBegun begun = workers_counted_begun(workers, modules, collectable_files, collectable_imports);
    WorkerChoice choice = choose_worker_count(estimate, tests, modules, workers, start.ms, false, costs, longest, figures);
    std::uint64_t started = choice.workers;
    if (begun.most >= 2) {
        const WorkerChoice hidden =
            choose_worker_count(estimate, tests, modules, begun.most, left, true, costs, longest, figures);
        if (hidden.estimate_ms <= choice.estimate_ms) {
            choice = hidden;
            // The plan keeps what it takes of them and stops the others.
            started = begun.all_started ? begun.most : choice.workers;
        }
    }
    const double on_workers = choice.estimate_ms;
    if (!(on_workers * kChangeOfMind < one_process_ms(estimate, tests, costs))) return std::nullopt;
    return ExpectedWorkers{
        started, fmt::format("the last automatic plan ran in one process; est. {}ms there > {}ms on {} workers{} "
                             "started now, {}ms of their start left at the plan",
                             saturating_u64(one_process_ms(estimate, tests, costs)), saturating_u64(on_workers),
                             choice.workers, started == choice.workers ? "" : fmt::format(" of {}", started),
                             saturating_u64(choice.start_ms)),
        true};
}

}  // namespace

RunCosts run_costs(const TestCache& cache) {
    RunCosts costs;
    costs.cores = available_parallelism();
    const MeasuredCosts& kept = cache.costs();
    // Until this run has collected, what the last automatic one did.
    if (kept.reimport_ms) costs.reimport_ms = *kept.reimport_ms;
    if (kept.worker_test_ms) {
        costs.worker_test_ms = *kept.worker_test_ms;
        costs.module_ms = 0.0;
        costs.workers_measured = true;
    }
    if (kept.result_ms) {
        costs.result_ms = *kept.result_ms;
        costs.results_measured = true;
    }
    if (kept.inprocess_test_ms) {
        costs.inprocess_test_ms = *kept.inprocess_test_ms;
        costs.inprocess_measured = true;
    }
    return costs;
}

// A first run's hedge starts one worker for this many files it may collect: each start costs the
// calling process's own collection some of the machine, and pays only over several imports.
constexpr std::size_t kFilesPerHedgeWorker = 4;
// The hedge is one worker where every file it could collect first has the project compile this
// much of its source (a large module of data, a fresh clone's package): each worker would compile it
// again beside this process, slowing this process's own compile of it, before it could take any
// file off this process, for files that share most of their cost. Well above what a package of
// plain code costs (a few hundred kilobytes: 20-100 ms), below a module of data's (a megabyte or
// more: a quarter of a second each).
constexpr double kHedgeSharedCompileMs = 300.0;

std::optional<ExpectedWorkers> expected_automatic_workers(const config::Config& config, const TestCache& cache,
                                                          std::optional<double> prescan_estimate_ms,
                                                          std::uint64_t tests, std::uint64_t modules,
                                                          std::size_t collectable_files,
                                                          double prescan_longest_ms,
                                                          std::size_t collectable_imports,
                                                          const CompilesFirst& compiles_first) {
    if (!std::holds_alternative<ex::Auto>(config.execution)) return std::nullopt;
    // The plan usually decides as it did last time.
    if (const auto last = cache.automatic_workers()) {
        if (*last == 0) {
            if (auto now = workers_that_pay_now(config, cache, tests, modules, collectable_files, collectable_imports))
                return now;
        }
        return ExpectedWorkers{*last, fmt::format("the last automatic plan took {}", *last), *last >= 2};
    }
    // Once tests are timed the plan reads their times, which only collection matches to them; on a
    // first run it reads the same estimate the pre-scan gives now.
    if (!cache.timings().empty() || !prescan_estimate_ms) return std::nullopt;
    const std::uint64_t cores = available_parallelism();
    const std::uint64_t workers = automatic_workers(cores, cores);
    const WorkerStart start = worker_start(config, cache);
    RunCosts costs = run_costs(cache);
    // Workers started now collect the files this process would otherwise import, each importing its
    // files once where this process would have: no module is imported twice. Not where every file
    // is collected here.
    if (!config.markers.strict && !config.collection_profile && !costs.workers_measured) costs.module_ms = 0.0;
    const std::uint64_t estimate = saturating_u64(*prescan_estimate_ms);
    const double serial = static_cast<double>(estimate);
    const WorkerChoice choice = choose_worker_count(serial, tests, modules, workers, start.ms,
                                                    start.source == WorkerStart::Configured, costs, prescan_longest_ms,
                                                    count_figures(cache));
    if (!(workers >= 2 && choice.estimate_ms < one_process_ms(serial, tests, costs))) {
        // A project that fixed the start's cost gets no workers it did not weigh; strict mode and a
        // collection profile collect every file in this process.
        const std::uint64_t hedge = std::min<std::uint64_t>(workers, collectable_files / kFilesPerHedgeWorker);
        if (config.spawn_overhead_ms || config.markers.strict || config.collection_profile || hedge < 1)
            return std::nullopt;
        const bool shared_compile = compiles_first && compiles_first(kHedgeSharedCompileMs).value_or(false);
        const std::uint64_t wanted = shared_compile ? 1 : hedge;
        // The hedge is work done ahead of what the run knows, much of it twice (what the workers
        // import, this process imports as well when the plan keeps the tests here): on a machine
        // other work keeps busy it takes only the cores left free, one of them this process's own,
        // whose collection is what the run waits for. A plan made on what the run measured later
        // takes every usable core: tests that sleep or wait gain from them however busy the machine.
        const std::uint64_t busy = threads::busy_cores();
        const std::uint64_t collecting = busy > 0 ? std::min<std::uint64_t>(wanted, threads::free_cores() - 1) : wanted;
        const std::string busy_text =
            fmt::format("{} of {} CPUs busy with other work as the run started", busy, threads::usable_cores());
        if (collecting < 1) {
            scheduling_line(config, "scheduling: no worker starts while collecting: " + busy_text);
            return std::nullopt;
        }
        return ExpectedWorkers{.count = collecting,
                               .reason = fmt::format("first run: {} test files for {} to collect{}{}", collectable_files,
                                                     collecting == 1 ? "it" : "them",
                                                     shared_compile ? fmt::format("; each first has the project compile "
                                                                                  "at least {}ms of its source in every process",
                                                                                  saturating_u64(kHedgeSharedCompileMs))
                                                                    : std::string(),
                                                     collecting < wanted ? "; " + busy_text : std::string()),
                               .hedge = true};
    }
    return ExpectedWorkers{
        choice.workers,
        fmt::format("first run: est. {}ms in one process > {}ms on {} workers",
                    saturating_u64(one_process_ms(serial, tests, costs)), saturating_u64(choice.estimate_ms),
                    choice.workers),
        true};
}

PoolGuard start_early_workers(const config::Config& config, std::size_t test_files, const std::string& python,
                              const std::optional<ExpectedWorkers>& automatic) {
    std::uint64_t count = 0;
    // One worker is a serial plan; none is started for it. A first run's hedge is no plan: one worker
    // collects beside this process, and runs what it collected beside it when the plan stays here.
    std::uint64_t least = 2;
    if (const auto* explicit_count = std::get_if<ex::Workers>(&config.execution)) {
        count = explicit_count->count;
    } else if (std::holds_alternative<ex::Auto>(config.execution) && automatic) {
        // The workers the plan is expected to take boot while this run collects. A plan that
        // decides otherwise kills them or starts the rest.
        count = std::min<std::uint64_t>(automatic->count, available_parallelism());
        if (automatic->hedge) least = 1;
    }
    if (count < least) return {};
    // Doctests may add groups outside the test files; the execute step starts any still missing.
    count = std::min<std::uint64_t>(count, test_files);
    if (automatic && !std::holds_alternative<ex::Workers>(config.execution))
        scheduling_line(config, fmt::format("scheduling: starting {} worker{} while collecting ({})", count,
                                            count == 1 ? "" : "s", automatic->reason));
    return start_workers_now(python, count);
}

namespace {

// The workers a parallel phase of `wanted` sessions starts with: those started early, the surplus
// killed, topped up with new ones for the sessions no early start was tried for. A session whose
// early worker failed to start tries once more itself, as it would after a failed prewarm.
std::vector<WorkerProcess> pool_for_phase(PoolGuard& early, std::uint64_t wanted, const ExecutionContext& ctx) {
    const std::uint64_t tried = std::min(wanted, early.requested);
    std::vector<WorkerProcess> pool = early.take();
    // Those that collected files go on: they hold imported what the tests share, which the others
    // would import first.
    std::ranges::stable_partition(pool, [](const WorkerProcess& w) { return !w.collected().empty(); });
    if (pool.size() > wanted) {
        std::vector<WorkerProcess> surplus(std::make_move_iterator(pool.begin() + static_cast<std::ptrdiff_t>(wanted)),
                                           std::make_move_iterator(pool.end()));
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(wanted), pool.end());
        kill_pool(std::move(surplus));
    }
    const auto& args = ctx.worker_args.empty() ? worker_module_args() : ctx.worker_args;
    for (auto& w : prewarm_workers(ctx.python, wanted - tried, args)) pool.push_back(std::move(w));
    return pool;
}

ParallelSettings parallel_settings(const config::Config& config, const ExecutionContext& ctx) {
    ParallelSettings settings;
    settings.maxfail = config.maxfail;
    settings.timeout = config.timeout;
    settings.keep_tmp = std::string(to_text(config.keep_tmp));
    settings.rootdir = config.rootdir;
    settings.show_locals = config.show_locals;
    settings.show_internals = config.show_internals;
    settings.worker_args = ctx.worker_args;
    return settings;
}

// Feeds a run the estimate kept in one process its task groups, and has workers join it once the
// tests prove far slower than estimated (`workers_beside_pay`): from then on this process and the
// workers take their groups from one queue. The run's first test is left out of the pace: it also
// pays for what the whole run shares once (process fixtures, first uses); so is the slowest test
// after it: one slow test may be a hiccup (a collector pass, a cold disk), two are a pattern.
class JoiningFeed {
public:
    // Starts `workers` workers on the groups left, with the pace that decided it.
    using StartWorkers = std::function<std::unique_ptr<WorkerPhase>(std::vector<TaskGroup>, std::uint64_t, const Pace&)>;

    // Without `start`, this process runs every group alone.
    JoiningFeed(std::vector<TaskGroup> tasks, const TestCache& cache, std::uint64_t estimate, std::uint64_t most_workers,
                double start_ms, const RunCosts& costs, StartWorkers start)
        : tasks_(std::move(tasks)), most_workers_(most_workers), start_ms_(start_ms), costs_(costs),
          start_(std::move(start)) {
        // Only a run that workers may join follows its pace.
        if (!start_) return;
        // A timed test counts at its time; the others share what the estimate adds to the timed ones.
        double timed_sum = 0.0;
        std::uint64_t timed = 0, tests = 0;
        std::vector<std::pair<double, std::uint64_t>> per_group;  // (timed sum, untimed count)
        for (const auto& task : tasks_) {
            double sum = 0.0;
            std::uint64_t untimed = 0, count = 0;
            for (const auto& module : task.modules) {
                for (const auto& item : module.items) {
                    ++count;
                    if (const CacheEntry* entry = cache.entry(item->node_id.view())) {
                        sum += entry->duration_ms;
                        ++timed;
                    } else {
                        ++untimed;
                    }
                }
            }
            timed_sum += sum;
            per_group.emplace_back(sum, untimed);
            tests_.push_back(count);
            modules_.push_back(task.modules.size());
            tests += count;
        }
        // The estimate is whole milliseconds: a small suite's may be 0, where no test takes nothing.
        constexpr double kLeastTestMs = 0.01;
        const double untimed_ms =
            tests > timed ? std::max(kLeastTestMs, (static_cast<double>(estimate) - timed_sum) / static_cast<double>(tests - timed))
                          : 0.0;
        for (const auto& [sum, untimed] : per_group) estimates_.push_back(sum + untimed_ms * static_cast<double>(untimed));
        // What is left after each group, summed once from the end: asked after every test, a sum
        // taken afresh each time would cost the square of the groups on a large suite.
        const std::size_t n = estimates_.size();
        rest_estimate_ms_.assign(n, 0.0);
        rest_tests_.assign(n, 0);
        rest_modules_.assign(n, 0);
        for (std::size_t i = n; i-- > 1;) {
            rest_estimate_ms_[i - 1] = rest_estimate_ms_[i] + estimates_[i];
            rest_tests_[i - 1] = rest_tests_[i] + tests_[i];
            rest_modules_[i - 1] = rest_modules_[i] + modules_[i];
        }
    }

    // Workers that joined from the start: those the run started while collecting, which hold
    // imported the modules they collected.
    explicit JoiningFeed(std::unique_ptr<WorkerPhase> phase) : phase_(std::move(phase)) {}

    // `tests`: how many the groups hold.
    GroupFeed feed(std::size_t tests) {
        GroupFeed out;
        out.next = [this] { return next(); };
        if (phase_ || start_) out.after_test = [this] { after_test(); };
        out.tests = tests;
        return out;
    }

    // The workers' phase, once they joined: what is left of it is waited for there.
    WorkerPhase* phase() { return phase_.get(); }
    // Whether workers joined on the pace of the tests, and how many.
    std::optional<std::uint64_t> joined_on_pace() const { return joined_on_pace_; }

private:
    std::optional<TaskGroup> next() {
        if (phase_) {
            phase_->pump();
            return phase_->take_here();
        }
        if (at_ >= tasks_.size()) return std::nullopt;
        if (start_ && at_ > 0) done_groups_estimate_ms_ += estimates_[at_ - 1];
        in_group_ = 0;
        return std::move(tasks_[at_++]);
    }

    void after_test() {
        if (phase_) {
            phase_->pump();
            return;
        }
        if (!start_ || at_ == 0) return;
        const std::size_t current = at_ - 1;
        const double per_test = tests_[current] > 0 ? estimates_[current] / static_cast<double>(tests_[current]) : 0.0;
        ++in_group_;
        const auto now = std::chrono::steady_clock::now();
        if (!since_) {
            since_ = last_ = now;
            left_out_estimate_ms_ = per_test;
            return;
        }
        const double test_ms = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
        if (test_ms > slowest_ms_) {
            slowest_ms_ = test_ms;
            slowest_estimate_ms_ = per_test;
        }
        // No group is left for workers but the one this process is at.
        if (current + 1 >= tasks_.size()) return;
        Pace pace;
        pace.done_ms = std::chrono::duration<double, std::milli>(now - *since_).count() - slowest_ms_;
        pace.done_estimate_ms = done_groups_estimate_ms_ + per_test * static_cast<double>(in_group_) -
                                left_out_estimate_ms_ - slowest_estimate_ms_;
        pace.rest_estimate_ms = rest_estimate_ms_[current];
        pace.rest_tests = rest_tests_[current];
        pace.rest_modules = rest_modules_[current];
        pace.current_rest_estimate_ms = per_test * static_cast<double>(tests_[current] - std::min(tests_[current], in_group_));
        const std::uint64_t workers = std::min<std::uint64_t>(most_workers_, tasks_.size() - current - 1);
        if (!workers_beside_pay(pace, workers, start_ms_, costs_)) return;
        std::vector<TaskGroup> rest(std::make_move_iterator(tasks_.begin() + static_cast<std::ptrdiff_t>(at_)),
                                    std::make_move_iterator(tasks_.end()));
        tasks_.clear();
        phase_ = start_(std::move(rest), workers, pace);
        joined_on_pace_ = workers;
    }

    std::vector<TaskGroup> tasks_;
    std::size_t at_ = 0;
    std::uint64_t most_workers_ = 0;
    double start_ms_ = 0.0;
    RunCosts costs_{};
    StartWorkers start_;
    std::vector<double> estimates_, rest_estimate_ms_;
    std::vector<std::uint64_t> tests_, modules_, rest_tests_, rest_modules_;
    double done_groups_estimate_ms_ = 0.0;
    std::uint64_t in_group_ = 0;
    // From the end of the first test; the end of the last.
    std::optional<std::chrono::steady_clock::time_point> since_;
    std::chrono::steady_clock::time_point last_{};
    double slowest_ms_ = 0.0;
    // What the tests left out of the pace were estimated at.
    double left_out_estimate_ms_ = 0.0, slowest_estimate_ms_ = 0.0;
    std::unique_ptr<WorkerPhase> phase_;
    std::optional<std::uint64_t> joined_on_pace_;
};

bool any_inprocess(const std::vector<TaskGroup>& tasks) {
    for (const auto& task : tasks)
        for (const auto& module : task.modules)
            for (const auto& item : module.items)
                if (item->markers.has(MarkerSet::kInprocess)) return true;
    return false;
}

}  // namespace

ModuleWork module_work(const std::vector<ModuleGroup>& groups, const TestCache& cache,
                       const std::vector<std::pair<std::string, double>>* imports_ms, std::optional<std::uint64_t> estimate,
                       std::uint64_t tests, std::uint64_t timed, double timed_sum, bool with_tests) {
    ModuleWork out;
    std::unordered_map<std::string_view, double> imported;
    if (imports_ms)
        for (const auto& [path, ms] : *imports_ms)
            if (ms >= 0.0 && std::isfinite(ms)) imported[path] = std::max(imported[path], ms);
    // An untimed test counts at its share of what the estimate adds to the timed ones.
    const double untimed_ms = estimate && tests > timed
                                  ? std::max(0.0, (static_cast<double>(*estimate) - timed_sum) / static_cast<double>(tests - timed))
                                  : 0.0;
    for (const auto& g : groups) {
        std::optional<double> import;
        if (auto it = imported.find(g.path); it != imported.end()) {
            out.reimport_ms += it->second;
            import = it->second;
        }
        double tests_ms = 0.0;
        if (with_tests) {
            for (const auto& item : g.items) {
                const CacheEntry* entry = cache.entry(item->node_id.view());
                tests_ms += entry ? entry->duration_ms : untimed_ms;
            }
        }
        if (import)
            out.imported_pieces.emplace_back(*import, tests_ms);
        else
            out.longest_unimported_ms = std::max(out.longest_unimported_ms, tests_ms);
        out.longest_ms = std::max(out.longest_ms, import.value_or(0.0) + tests_ms);
    }
    return out;
}

double longest_after_lead_ms(const ModuleWork& work, double lead_ms) {
    const double lead = std::isfinite(lead_ms) ? std::max(0.0, lead_ms) : 0.0;
    double longest = work.longest_unimported_ms;
    for (const auto& [import, tests] : work.imported_pieces) longest = std::max(longest, std::max(0.0, import - lead) + tests);
    return longest;
}

PhaseResult execute_phases(const std::vector<TestItemPtr>& items, const std::vector<TestItemPtr>& strict_errored,
                           const std::vector<strict::StrictViolation>& violations,
                           const ExecutionContext& ctx, report::Reporter& reporter) {
    const auto& config = *ctx.config;
    const auto phases_began = std::chrono::steady_clock::now();
    // Killed on every way out that does not hand them to a worker phase.
    PoolGuard early;
    if (ctx.early_workers) early = std::move(*ctx.early_workers);
    report_strict_errors(strict_errored, violations, reporter);

    // The tests' cached times are looked up while they are grouped by module: both are walks over a
    // large suite's items, far apart in memory, which the calling thread would otherwise make in turn.
    std::pair<std::uint64_t, double> timed;
    double longest = 0.0;
    std::vector<ModuleGroup> groups;
    constexpr std::size_t kLargeSuite = 16 * 1024;
    if (items.size() < kLargeSuite) {
        timed = ctx.cache->sum_and_count(items, &longest);
        groups = group_by_module(items);
    } else {
        threads::run_pieces(2, [&](std::size_t k) {
            if (k == 0)
                groups = group_by_module(items);
            else
                timed = ctx.cache->sum_and_count(items, &longest);
        });
    }
    const auto [cached, sum] = timed;
    auto estimate = estimate_ms(items.size(), cached, sum, ctx.prescan_estimate_ms);
    // The estimate reads the pre-scan's where too few tests are timed: so does its longest test.
    if (2 * cached < items.size() && ctx.prescan_estimate_ms) longest = std::max(longest, ctx.prescan_longest_ms);
    // What the cache has the tests take when it has them all: what running them costs beyond that
    // is measured against it, as the plan weighs it.
    const std::optional<double> timed_ms = !items.empty() && cached == items.size() ? std::optional(sum) : std::nullopt;

    const config::ScheduleStrategy strategy = effective_strategy(config);
    // Only the failed-first order reads the last failures, which take a walk over the whole cache.
    apply_schedule_strategy(groups, strategy, *ctx.cache,
                            strategy == config::ScheduleStrategy::FailedFirst ? ctx.cache->last_failed_ids() : TextSet{},
                            ctx.prescan_module_ms);
    scheduling_line(config, "scheduling: strategy " + std::string(strategy_name(strategy)));

    std::uint64_t cpus = available_parallelism();
    std::vector<std::vector<std::string>> shared_groups;
    const bool has_session = ctx.session && *ctx.session;
    if (config.auto_arrange != 0 && has_session) {
        shared_groups = ctx.session->shared_fixture_groups();
    }
    std::uint64_t candidate = 1;
    if (std::holds_alternative<ex::Auto>(config.execution))
        // A module's tests never span workers: an automatic plan weighs no more workers than modules.
        candidate = std::min<std::uint64_t>(available_parallelism(), std::max<std::size_t>(groups.size(), 2));
    else if (auto* w = std::get_if<ex::Workers>(&config.execution))
        candidate = w->count;
    // The cost of starting the workers: the project's figure, else what earlier runs measured.
    const WorkerStart start = worker_start(config, *ctx.cache);
    const bool automatic = std::holds_alternative<ex::Auto>(config.execution);
    // Workers that join once the tests prove slow are started as those of this run's collection
    // were, on this machine as it is now: their start is weighed at what the quickest of those
    // showed it took at most, where that is less than the figure kept or assumed (a first run
    // assumes a slow machine's). Not a figure the project fixed.
    double join_start_ms = start.ms;
    if (start.source != WorkerStart::Configured)
        for (const auto& w : early.workers)
            if (const auto within = w.started_within_ms()) join_start_ms = std::min(join_start_ms, *within);
    // Workers started while the run collected have paid part of their start already, and hold
    // imported the modules they collected: one process would import those again.
    WorkerStart plan_start = start;
    double import_again_ms = 0.0;
    std::uint64_t modules_held = 0;
    // What is left of the start of the last of them.
    double early_left_ms = 0.0;
    // Whether every one of them waits for work already.
    bool all_early_wait = false;
    // Those of them that collected files, and what the others, waiting with nothing imported, still
    // take to their first answer (importing what the tests share) as the last phase that had such
    // workers measured it: the plan counts that as what is left of their start.
    std::uint64_t early_holding = 0;
    std::optional<double> idle_lead_ms;
    if (automatic && !early.workers.empty()) {
        auto latest = early.workers.front().started_at();
        std::vector<std::vector<double>> collected;
        for (const auto& w : early.workers) {
            std::vector<double>& each = collected.emplace_back();
            for (const auto& [path, ms] : w.collected()) each.push_back(ms);
            modules_held += w.collected().size();
            latest = std::max(latest, w.started_at());
        }
        // This process has imported what the tests share where it imported test files itself.
        const auto shared_here = ctx.imports_ms ? shared_import_ms(*ctx.imports_ms) : std::nullopt;
        import_again_ms = execution::import_again_ms(
            collected, shared_here, ctx.imports_ms ? largest_import_ms(*ctx.imports_ms) : std::nullopt,
            ctx.imports_ms ? other_import_ms(*ctx.imports_ms) : std::nullopt);
        const std::chrono::duration<double, std::milli> since = std::chrono::steady_clock::now() - latest;
        early_left_ms = std::max(0.0, start.ms - since.count());
        // Workers that said they wait for work have their interpreter up, whatever the figure the
        // start is weighed at. Those that collected nothing have yet to import what the tests share
        // (pytest, the package under test): where a phase measured what that took such a worker
        // (its first answer, from the phase's start), they count it as the start they have left,
        // and a worker started later pays it too; else nothing is left of their start.
        all_early_wait = std::all_of(early.workers.begin(), early.workers.end(),
                                     [](const WorkerProcess& w) { return w.waits_for_work(); });
        early_holding = static_cast<std::uint64_t>(std::ranges::count_if(
            early.workers, [](const WorkerProcess& w) { return !w.collected().empty(); }));
        if (all_early_wait && start.source != WorkerStart::Configured) idle_lead_ms = ctx.cache->costs().ready_lead_ms;
        if (all_early_wait) early_left_ms = 0.0;
        // A figure the project fixed stays as it is.
        if (idle_lead_ms)
            plan_start = {std::max(*idle_lead_ms, early.workers.size() >= automatic_workers(candidate, cpus) ? 0.0 : start.ms),
                          WorkerStart::Importing};
        else if (start.source != WorkerStart::Configured && early.workers.size() >= automatic_workers(candidate, cpus))
            plan_start = {early_left_ms, WorkerStart::Left};
    }
    RunCosts costs = run_costs(*ctx.cache);
    // One process of a run that collected from its cache, none of whose modules early workers
    // hold, imports what the tests share as it finds its first test; no such run measures it apart
    // from its tests otherwise.
    const bool imported_nothing = !ctx.imports_ms || ctx.imports_ms->empty();
    if (automatic && imported_nothing && modules_held == 0 && ctx.cache->costs().ready_lead_ms)
        costs.shared_import_ms = *ctx.cache->costs().ready_lead_ms;
    // Kept for the next run, which weighs them before it has collected.
    std::optional<ModuleWork> work;
    if (automatic && estimate) {
        work = module_work(groups, *ctx.cache, ctx.imports_ms, estimate, items.size(), cached, sum,
                           items.size() < kLargeSuite);
        costs.reimport_ms = work->reimport_ms;
    }
    // The longest piece of work one worker runs whole, its module's import included, for workers
    // whose start is weighed at `start_ms`: at a waiting worker's time to its first answer, measured,
    // that answer has taken in the import of the module it ran first (what the tests share with
    // it), which the piece then counts only where it takes longer.
    const double longest_test = longest;
    auto longest_for = [&](bool start_is_lead, double start_ms) {
        if (!work) return longest_test;
        return std::max(longest_test, start_is_lead ? longest_after_lead_ms(*work, start_ms) : work->longest_ms);
    };
    // Only where none of the workers holds modules it collected: those have imported what the tests
    // share already, and the piece's import is all that is left of it.
    longest = longest_for(idle_lead_ms && early_holding == 0, idle_lead_ms.value_or(0.0));
    // How much of an early start the time from the pre-scan to here hides, for the next run.
    std::optional<double> lead;
    if (automatic && ctx.automatic_early_at)
        lead = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *ctx.automatic_early_at).count();
    PlanInputs inputs{config.execution, candidate,     config.min_parallel_tests, config.auto_arrange,
                      plan_start.ms,    shared_groups, estimate,                  cpus,
                      import_again_ms,  costs,         modules_held,              longest};
    inputs.by_workers = count_figures(*ctx.cache);
    inputs.start_fixed = plan_start.source == WorkerStart::Configured || plan_start.source == WorkerStart::Left ||
                         plan_start.source == WorkerStart::Importing;
    inputs.last_automatic = ctx.cache->automatic_workers();
    if (automatic) inputs.started_workers = early.workers.size();
    // Only where they collected most of the modules, or all of them wait for work: a worker still
    // starting imports again whatever it did not collect, the package under test with it, and
    // the first test module alone can cost it as much as the rest of the start it is weighed at.
    // One that waits has its interpreter up, and the plan counts what it imports in its modules.
    if (idle_lead_ms) {
        // Those that collected hold what the tests share imported: they work from the plan on, the
        // others join them once they imported it.
        inputs.ready_workers = early_holding;
        inputs.ready_start_ms = 0.0;
    } else if (automatic && !early.workers.empty() && plan_start.source != WorkerStart::Left &&
               start.source != WorkerStart::Configured && (2 * modules_held >= groups.size() || all_early_wait)) {
        inputs.ready_workers = early.workers.size();
        inputs.ready_start_ms = early_left_ms;
    }
    // What the plan takes with nothing begun: the next run starts from there. This run's choice
    // also weighs what its early workers hold, which one process would import again; kept for the
    // next run, that would start the workers early again, have them collect again, and so keep
    // one process from ever looking as fast as it is.
    std::optional<std::uint64_t> afresh;
    if (automatic && modules_held > 0) {
        PlanInputs nothing_begun = inputs;
        // A worker started at the plan imports what the tests share as well before it answers.
        nothing_begun.worker_start_ms =
            start.source == WorkerStart::Configured ? start.ms
                                                    : std::max(start.ms, ctx.cache->costs().ready_lead_ms.value_or(0.0));
        nothing_begun.longest_ms =
            longest_for(start.source != WorkerStart::Configured && ctx.cache->costs().ready_lead_ms &&
                            *ctx.cache->costs().ready_lead_ms >= start.ms,
                        nothing_begun.worker_start_ms);
        nothing_begun.start_fixed = start.source == WorkerStart::Configured;
        nothing_begun.import_again_ms = 0.0;
        nothing_begun.modules_held = 0;
        nothing_begun.ready_workers = 0;
        nothing_begun.started_workers = 0;
        afresh = plan_execution(groups, nothing_begun).workers.value_or(0);
    }
    ExecutionPlan plan = plan_execution(std::move(groups), inputs);
    log::debug("_vornale::execution", "plan made",
               {{"elapsed_ms", fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(
                                                         std::chrono::steady_clock::now() - phases_began).count())}});

    auto dirs = sorted_declaring_dirs(*ctx.fixture_modules);
    apply_declaring_subtrees(plan, dirs);

    emit_scheduling_diagnostics(config, plan, estimate, candidate, cpus, shared_groups, plan_start, import_again_ms, costs,
                                modules_held, longest);
    warn_package_colocation(plan, dirs, *ctx.fixture_modules, reporter);

    PhaseResult result;
    result.costs.lead_ms = lead;
    if (work) {
        result.costs.reimport_ms = work->reimport_ms;
        result.costs.longest_module_ms = work->longest_ms;
    }
    InProcess inprocess = inprocess_dispatch(ctx);
    if (!plan.inprocess_groups.empty()) {
        scheduling_line(config, "scheduling: " + std::to_string(count_tests(plan.inprocess_groups)) +
                                    " inprocess tests (main), " + std::to_string(count_tests(plan.worker_groups)) +
                                    " parallel");
        result.append(execute_inprocess(inprocess, group_by_package(std::move(plan.inprocess_groups), dirs), reporter));
        if (result.interrupted) return result;
    }

    // Where a worker that collected nothing is known to import what the tests share first, only
    // those that collect begin as much ahead as the plan weighs them: no more start early next
    // time than the plan takes now, or they start only to be stopped.
    if (afresh && start.source != WorkerStart::Configured && ctx.cache->costs().ready_lead_ms)
        afresh = std::min(*afresh, plan.workers.value_or(0));
    if (automatic) result.automatic_workers = afresh.value_or(plan.workers.value_or(0));
    if (!plan.workers) {
        std::vector<ModuleGroup> all;
        for (auto& batch : plan.arranged_batches)
            for (auto& g : batch) all.push_back(std::move(g));
        for (auto& g : plan.worker_groups) all.push_back(std::move(g));
        if (all.empty()) return result;
        auto tasks = group_by_package(std::move(all), dirs);
        // A run serial by its estimate may still have workers join it, when the tests turn out far
        // slower than estimated; not when anything must stay in this process (`inprocess` tests,
        // fixtures shared across the run) or a failure limit counts across the whole run.
        const bool may_join = plan.serial_by_estimate && estimate && ctx.payloads && config.maxfail == 0 &&
                              tasks.size() >= 2 && !any_inprocess(tasks) &&
                              (!has_session || ctx.session->shared_fixture_names().empty());
        std::vector<std::string> process_names;
        if (may_join && has_session) process_names = ctx.session->process_lifetime_fixture_names();
        auto begin_phase = [&](std::vector<TaskGroup> rest, std::uint64_t workers, std::vector<WorkerProcess> pool,
                               bool started_for_phase) {
            ParallelSettings settings = parallel_settings(config, ctx);
            settings.started_for_phase = started_for_phase;
            settings.beside_this_process = true;
            if (ctx.imports_ms)
                for (const auto& [path, ms] : *ctx.imports_ms) {
                    double& held = settings.here_imported[path];
                    held = std::max(held, ms >= 0.0 && std::isfinite(ms) ? ms : 0.0);
                }
            return std::make_unique<WorkerPhase>(std::move(rest), settings, workers, *ctx.payloads, process_names,
                                                 ctx.python, reporter, std::move(pool));
        };
        for (const auto& w : early.workers)
            for (const auto& [path, ms] : w.collected()) inprocess.import_first.insert(path);
        // The workers a first run started while collecting are up, and hold imported what they
        // collected: they run those modules beside this process rather than be stopped. Not one that
        // collected nothing: it would only begin to cost its start now, for tests the estimate
        // keeps here; it joins later like any other if the tests prove slow.
        std::vector<WorkerProcess> joining;
        if (may_join && automatic && !timed_ms &&
            std::ranges::any_of(early.workers, [](const WorkerProcess& w) { return !w.collected().empty(); })) {
            std::vector<WorkerProcess> idle;
            for (auto& w : early.take()) (w.collected().empty() ? idle : joining).push_back(std::move(w));
            kill_pool(std::move(idle));
            scheduling_line(config, joining.size() == 1
                                        ? std::string("scheduling: the worker started while collecting runs tests beside this process")
                                        : fmt::format("scheduling: the {} workers started while collecting run tests beside this process",
                                                      joining.size()));
        } else if (early.requested > 0 && automatic) {
            // Those the collection dropped already are not counted here.
            scheduling_line(config, early.requested == 1
                                        ? std::string("scheduling: the worker left of those started while collecting is stopped")
                                        : fmt::format("scheduling: the {} workers started while collecting are stopped",
                                                      early.requested));
        }
        kill_pool(early.take());
        JoiningFeed::StartWorkers start_on_pace;
        if (may_join && joining.empty())
            start_on_pace = [&](std::vector<TaskGroup> rest, std::uint64_t workers, const Pace& pace) {
                scheduling_line(config, join_line(pace, workers));
                PoolGuard none;
                return begin_phase(std::move(rest), workers, pool_for_phase(none, workers, ctx), true);
            };
        // This process counts as one of the automatic plan's workers.
        const std::uint64_t most = automatic_workers(candidate, cpus) - 1;
        const std::uint64_t workers = joining.size();
        JoiningFeed feed = joining.empty()
                               ? JoiningFeed(std::move(tasks), *ctx.cache, estimate.value_or(0), most, join_start_ms, costs,
                                             std::move(start_on_pace))
                               : JoiningFeed(begin_phase(std::move(tasks), workers, std::move(joining), false));
        const auto began = std::chrono::steady_clock::now();
        result.append(execute_inprocess(inprocess, feed.feed(items.size()), reporter));
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
        if (WorkerPhase* phase = feed.phase()) {
            if (result.interrupted) phase->interrupt();
            result.append(phase->finish());
            if (auto joined = feed.joined_on_pace()) result.automatic_workers = *joined;
            return result;
        }
        // Every test run here, none cut short, no debugger waiting for its user; and no module
        // imported here that workers collected, which the plan weighs on its own
        // (`import_again_ms`) and would count twice.
        if (timed_ms && !result.interrupted && !inprocess.debug_mode && modules_held == 0 &&
            result.timings.size() == items.size() && items.size() >= kLeastMeasuredTests) {
            // Where this process imported nothing to collect, its first test's module brought in
            // what the tests share: a figure of its own, paid once whatever the tests, as a worker
            // that waited ready pays it before its first answer.
            double shared = 0.0;
            if (imported_nothing && result.first_lookup_ms && *result.first_lookup_ms > 0.0) {
                shared = std::min(*result.first_lookup_ms, std::max(0.0, took.count() - *timed_ms));
                result.costs.ready_lead_ms = shared;
            }
            result.costs.inprocess_test_ms =
                std::max(0.0, took.count() - *timed_ms - shared) / static_cast<double>(items.size());
        }
        return result;
    }

    std::uint64_t workers = *plan.workers;
    // Tests run in this process are no part of what the workers' phase is measured against.
    const bool ran_here = !plan.arranged_batches.empty() || !result.timings.empty();
    auto worker_tasks = group_by_package(std::move(plan.worker_groups), dirs);
    // A worker without a task group would only cost an interpreter start.
    std::uint64_t wanted = std::min<std::uint64_t>(workers, worker_tasks.size());
    PoolGuard guard;
    const bool started_for_phase = early.workers.empty() && plan.arranged_batches.empty();
    guard.workers = pool_for_phase(early, wanted, ctx);
    for (auto& batch : plan.arranged_batches) {
        if (result.interrupted) break;
        result.append(execute_inprocess(inprocess, group_by_package(std::move(batch), dirs), reporter));
    }
    if (config.auto_arrange == 0 && !result.interrupted && has_session) emit_shared_fixture_warning(*ctx.session, workers);
    if (!worker_tasks.empty() && !result.interrupted) {
        std::vector<std::string> process_names;
        if (has_session) process_names = ctx.session->process_lifetime_fixture_names();
        ParallelSettings settings = parallel_settings(config, ctx);
        settings.measure_start = true;
        settings.started_for_phase = started_for_phase;
        if (!ran_here) settings.timed_ms = timed_ms;
        // What no earlier run timed may prove far slower than the plan took it to be (a module
        // fixture, a slow import): the plan's workers are then joined by as many as it may take.
        const std::uint64_t most = automatic_workers(candidate, cpus);
        if (automatic && !timed_ms && workers < most) {
            settings.widen = ParallelSettings::Widening{most, join_start_ms, costs, [&config](std::uint64_t added, std::uint64_t before) {
                scheduling_line(config, fmt::format("scheduling: {} more worker{} join{} the {}: the tests prove far slower "
                                                    "than estimated", added, added == 1 ? "" : "s", added == 1 ? "s" : "", before));
            }};
        }
        result.append(run_phase_parallel(std::move(worker_tasks), settings, workers,
                                         *ctx.payloads, std::move(process_names), ctx.python, reporter,
                                         std::move(guard.workers)));
        guard.workers.clear();
    } else {
        kill_pool(std::move(guard.workers));
        guard.workers.clear();
    }
    return result;
}

PhaseResult execute(const std::vector<TestItemPtr>& items, const std::vector<TestItemPtr>& strict_errored,
                    const std::vector<strict::StrictViolation>& violations, const ExecutionContext& ctx,
                    report::Reporter& reporter) {
    PhaseResult result = execute_phases(items, strict_errored, violations, ctx, reporter);
    if (!ctx.session || !*ctx.session) return result;
    // Whatever is still pending is drained first, so that what end_process adds is told apart.
    pass_session_diagnostics(*ctx.session, reporter);
    report_teardown_result(*ctx.session, reporter, "end_process", ctx.session->end_process());
    return result;
}

}  // namespace vornale::execution
