#include "execution/arrange.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include "core/threads/pieces.hpp"
#include "execution/numbers.hpp"

namespace vornale::execution {

namespace ex = config::execution_mode;

namespace {

// Items per thread when a large suite's items are looked at side by side.
constexpr std::size_t kItemsPerLook = 16 * 1024;

}  // namespace

bool path_under(std::string_view path, std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return true;
    if (!path.starts_with(dir)) return false;
    return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

std::uint64_t count_tests(const std::vector<ModuleGroup>& groups) {
    std::uint64_t n = 0;
    for (const auto& g : groups) n += g.items.size();
    return n;
}

std::pair<std::vector<ModuleGroup>, std::vector<ModuleGroup>> partition_inprocess_groups(std::vector<ModuleGroup> groups) {
    // Which groups hold an `inprocess` test at all, looked for side by side in a large suite: the
    // look is a walk over every item, far apart in memory. The others go on whole.
    std::vector<char> mixed(groups.size(), 0);
    auto look = [&](std::size_t i) {
        mixed[i] = std::any_of(groups[i].items.begin(), groups[i].items.end(),
                               [](const TestItemPtr& item) { return item->markers.has(MarkerSet::kInprocess); });
    };
    const std::uint64_t tests = count_tests(groups);
    if (tests < kItemsPerLook) {
        for (std::size_t i = 0; i < groups.size(); ++i) look(i);
    } else {
        threads::for_each_index(groups.size(), std::max<std::size_t>(1, groups.size() * kItemsPerLook / tests), look, 8);
    }
    std::vector<ModuleGroup> inprocess, rest;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        auto& g = groups[i];
        if (!mixed[i]) {
            if (!g.items.empty()) rest.push_back(std::move(g));
            continue;
        }
        ModuleGroup in{g.path, {}}, out{std::move(g.path), {}};
        for (auto& item : g.items) (item->markers.has(MarkerSet::kInprocess) ? in : out).items.push_back(std::move(item));
        if (!in.items.empty()) inprocess.push_back(std::move(in));
        if (!out.items.empty()) rest.push_back(std::move(out));
    }
    return {std::move(inprocess), std::move(rest)};
}

namespace {

std::pair<std::vector<std::vector<ModuleGroup>>, std::vector<ModuleGroup>> partition_by_fixture_groups(
    std::vector<ModuleGroup> groups, const std::vector<std::vector<std::string>>& shared) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < shared.size(); ++i)
        for (const auto& name : shared[i]) index[name] = i;
    std::vector<std::vector<ModuleGroup>> batches(shared.size());
    std::vector<ModuleGroup> workers;
    for (auto& g : groups) {
        std::vector<std::vector<TestItemPtr>> buckets(shared.size());
        std::vector<TestItemPtr> stay;
        for (auto& item : g.items) {
            std::optional<size_t> target;
            for (const auto& dep : item->fixture_deps) {
                if (auto it = index.find(dep.first); it != index.end()) {
                    target = it->second;
                    break;
                }
            }
            (target ? buckets[*target] : stay).push_back(std::move(item));
        }
        for (size_t i = 0; i < buckets.size(); ++i)
            if (!buckets[i].empty()) batches[i].push_back({g.path, std::move(buckets[i])});
        if (!stay.empty()) workers.push_back({std::move(g.path), std::move(stay)});
    }
    return {std::move(batches), std::move(workers)};
}

}  // namespace

namespace {

// A figure that is no number, or below zero, counts as nothing.
double cost(double ms) { return ms >= 0.0 && std::isfinite(ms) ? ms : 0.0; }

}  // namespace

double parallel_estimate_ms(double estimate_ms, std::uint64_t tests, std::uint64_t modules, std::uint64_t workers,
                            double worker_start_ms, const RunCosts& costs, double longest_ms) {
    return parallel_estimate_with_ready_ms(estimate_ms, tests, modules, workers, worker_start_ms, {}, costs, longest_ms);
}

double parallel_estimate_with_ready_ms(double estimate_ms, std::uint64_t tests, std::uint64_t modules,
                                       std::uint64_t workers, double worker_start_ms, ReadyWorkers ready,
                                       const RunCosts& costs, double longest_ms) {
    const double n = static_cast<double>(tests);
    const double work = estimate_ms + static_cast<double>(modules) * cost(costs.module_ms) + n * cost(costs.worker_test_ms) +
                        (costs.workers_measured ? 0.0 : cost(costs.reimport_ms));
    // The worker that runs the longest piece runs it whole, and imports its module too.
    const double longest = tests == 0 ? 0.0 : cost(longest_ms) + cost(costs.worker_test_ms) + (modules ? cost(costs.module_ms) : 0.0);
    const double reading = n * cost(costs.result_ms);
    const std::uint64_t all = std::max<std::uint64_t>(1, workers);
    // Workers on every core leave none to this process: its reading of their results takes time from
    // their work, and all of it is done on those cores.
    const double crowded = costs.cores > 0 && all >= costs.cores ? (work + reading) / static_cast<double>(costs.cores) : 0.0;
    const double rest = std::max({reading, longest, crowded});
    const double start = std::max(0.0, worker_start_ms);
    const std::uint64_t early = std::min(ready.count, all);
    if (early == 0) return start + std::max(work / static_cast<double>(all), rest);
    const double left = std::min(start, cost(ready.start_ms));
    const double k = static_cast<double>(early);
    const double others = static_cast<double>(all - early);
    // The ready workers work alone until the others have started, then all share what is left.
    double finish = others == 0.0 || work <= k * (start - left)
                        ? left + work / k
                        : (work + k * left + others * start) / (k + others);
    // Each of the others takes a group as soon as its session begins, and answers it once started:
    // none of them is done before its start and a module's share of the work.
    if (others > 0.0 && modules > 0) finish = std::max(finish, start + work / static_cast<double>(modules));
    return std::max(finish, left + rest);
}

namespace {

// The straight line through the points (least squares), as (value at 0, slope); none without two
// points at different places. A cost never falls as workers are added (each starts beside more of
// them and imports what they share once more): where the points say it does, which is the noise of
// a busy machine, the line is flat at their mean.
std::optional<std::pair<double, double>> line_through(const std::vector<std::pair<double, double>>& points) {
    if (points.size() < 2) return std::nullopt;
    double sx = 0.0, sy = 0.0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
    }
    const double n = static_cast<double>(points.size());
    const double mx = sx / n, my = sy / n;
    double sxx = 0.0, sxy = 0.0;
    for (const auto& [x, y] : points) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    if (!(sxx > 0.0)) return std::nullopt;
    const double slope = std::max(0.0, sxy / sxx);
    if (!std::isfinite(slope)) return std::nullopt;
    return std::pair{my - slope * mx, slope};
}

}  // namespace

WorkerChoice choose_worker_count(double estimate_ms, std::uint64_t tests, std::uint64_t modules, std::uint64_t most,
                                 double worker_start_ms, bool start_fixed, const RunCosts& costs, double longest_ms,
                                 const std::vector<CountFigures>& by_workers, ReadyWorkers ready) {
    std::vector<std::pair<double, double>> starts, per_test;
    for (const auto& f : by_workers) {
        if (f.workers < 2) continue;
        const auto w = static_cast<double>(f.workers);
        if (f.start_ms && std::isfinite(*f.start_ms) && *f.start_ms >= 0.0) starts.emplace_back(w, *f.start_ms);
        if (f.worker_test_ms && std::isfinite(*f.worker_test_ms) && *f.worker_test_ms >= 0.0)
            per_test.emplace_back(w, *f.worker_test_ms);
    }
    const auto start_line = start_fixed ? std::nullopt : line_through(starts);
    // Only a measured cost per test has figures per count to stand beside.
    const auto test_line = costs.workers_measured ? line_through(per_test) : std::nullopt;
    WorkerChoice best;
    const std::uint64_t last = std::max<std::uint64_t>(2, most);
    // Every count from two up: where more workers would finish no sooner (the longest piece of work
    // bounds them all, or the workers begun already finish before others could start), the fewest
    // that do are taken, as each costs the machine a process.
    const bool ready_some = ready.count >= 2 && ready.count < last;
    for (std::uint64_t w = 2; w <= last; ++w) {
        const auto x = static_cast<double>(w);
        WorkerChoice c{w, worker_start_ms, costs, 0.0, start_line || test_line};
        if (start_line) c.start_ms = std::max(0.0, start_line->first + start_line->second * x);
        if (test_line) c.costs.worker_test_ms = std::max(0.0, test_line->first + test_line->second * x);
        c.estimate_ms = parallel_estimate_with_ready_ms(estimate_ms, tests, modules, w, c.start_ms,
                                                        ready_some ? ready : ReadyWorkers{}, c.costs, longest_ms);
        if (ready_some && w <= ready.count) {
            c.start_ms = std::min(c.start_ms, cost(ready.start_ms));
            c.ready = true;
        }
        // Fewer workers where they do as well: each costs the machine a process. Not among those
        // started already, whose processes are paid for: all of them share what no estimate sees
        // (a module fixture's set-up, an import on a first run).
        const bool paid = w <= std::max(ready.count, ready.started);
        if (best.workers == 0 || c.estimate_ms < best.estimate_ms || (paid && c.estimate_ms <= best.estimate_ms))
            best = c;
    }
    return best;
}

namespace {

std::optional<double> median_of(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Where the largest of `imports` stands: the import that paid what it shares with the others, if any.
template <typename Imports, typename Ms>
std::size_t largest_import(const Imports& imports, Ms ms) {
    std::size_t at = 0;
    for (std::size_t i = 1; i < imports.size(); ++i)
        if (cost(ms(imports[i])) > cost(ms(imports[at]))) at = i;
    return at;
}

}  // namespace

double import_again_ms(const std::vector<std::vector<double>>& collected_by_worker,
                       std::optional<double> shared_here_ms, std::optional<double> largest_here_ms,
                       std::optional<double> other_here_ms) {
    std::vector<double> largest, others;
    for (const auto& each : collected_by_worker) {
        if (each.empty()) continue;
        const std::size_t at = largest_import(each, [](double ms) { return ms; });
        largest.push_back(cost(each[at]));
        for (std::size_t i = 0; i < each.size(); ++i)
            if (i != at) others.push_back(cost(each[i]));
    }
    if (largest.empty()) return 0.0;
    double total = 0.0;
    for (double ms : others) total += ms;
    std::optional<double> median = median_of(others);
    if (!median && other_here_ms) median = cost(*other_here_ms);
    if (shared_here_ms) {
        const double shared = cost(*shared_here_ms);
        const double here = largest_here_ms ? cost(*largest_here_ms) : 0.0;
        for (double ms : largest) {
            // A worker that took longer over its largest import than this process did over its own
            // paid the shared part slower, beside the others on shared cores: up to kMostSlowerSharing
            // times as slow.
            const double slower = here > 0.0 ? std::clamp(ms / here, 1.0, kMostSlowerSharing) : 1.0;
            total += std::max(ms - shared * slower, median ? std::min(ms, *median) : 0.0);
        }
        return total;
    }
    const auto longest = std::max_element(largest.begin(), largest.end());
    total += *longest;
    for (auto it = largest.begin(); it != largest.end(); ++it)
        if (it != longest) total += median ? std::min(*it, *median) : *it;
    return total;
}

std::optional<double> largest_import_ms(const std::vector<std::pair<std::string, double>>& imports_ms) {
    if (imports_ms.empty()) return std::nullopt;
    return cost(imports_ms[largest_import(imports_ms, [](const auto& each) { return each.second; })].second);
}

std::optional<double> other_import_ms(const std::vector<std::pair<std::string, double>>& imports_ms) {
    if (imports_ms.empty()) return std::nullopt;
    const std::size_t at = largest_import(imports_ms, [](const auto& each) { return each.second; });
    std::vector<double> others;
    for (std::size_t i = 0; i < imports_ms.size(); ++i)
        if (i != at) others.push_back(cost(imports_ms[i].second));
    return median_of(std::move(others));
}

std::optional<double> shared_import_ms(const std::vector<std::pair<std::string, double>>& imports_ms) {
    const auto largest = largest_import_ms(imports_ms);
    if (!largest) return std::nullopt;
    return std::max(0.0, *largest - other_import_ms(imports_ms).value_or(0.0));
}

double one_process_ms(double estimate_ms, std::uint64_t tests, const RunCosts& costs) {
    return estimate_ms + static_cast<double>(tests) * cost(costs.inprocess_test_ms) + cost(costs.shared_import_ms);
}

bool workers_beside_pay(const Pace& pace, std::uint64_t workers, double worker_start_ms, const RunCosts& costs) {
    if (workers < 1 || pace.rest_tests == 0) return false;
    const double start = std::max(0.0, worker_start_ms);
    if (!(pace.done_ms >= start) || !(pace.done_estimate_ms > 0.0) || !(pace.rest_estimate_ms > 0.0)) return false;
    const double factor = pace.done_ms / pace.done_estimate_ms;
    if (!(factor >= kJoinPace)) return false;
    const double projected = pace.rest_estimate_ms * factor;
    if (!std::isfinite(projected)) return false;
    // Part of the slowness may be the machine's, and would slow what the workers cost the run as
    // well: their imports and every result, up to kJoinPace times.
    const double busy = std::min(factor, kJoinPace);
    const double tests = static_cast<double>(pace.rest_tests);
    const double imports = (static_cast<double>(pace.rest_modules) * cost(costs.module_ms) +
                            tests * cost(costs.worker_test_ms)) * busy;
    // This process finishes its current group, then shares the rest as one more worker; the workers
    // take the rest from their start. It hears every worker's result.
    const double current = std::max(0.0, pace.current_rest_estimate_ms) * factor;
    if (!std::isfinite(current)) return false;
    const double width = static_cast<double>(workers);
    const double free_at = std::max(current, start);
    const double shared = projected + imports;
    const double workers_alone = start + shared / width;
    const double rest_done =
        workers_alone <= free_at ? workers_alone : (shared + width * start + free_at) / (width + 1.0);
    const double together = std::max(current, rest_done) + tests * cost(costs.result_ms) * busy;
    return together < current + projected;
}

std::uint64_t workers_to_add(const PhasePace& pace, std::uint64_t workers, std::uint64_t most,
                             double worker_start_ms, const RunCosts& costs) {
    if (workers < 1 || most <= workers || pace.queued_groups == 0 || pace.done_tests == 0 || pace.rest_tests == 0)
        return 0;
    const double start = std::max(0.0, worker_start_ms);
    if (!(pace.done_ms >= start) || !(pace.estimate_ms > 0.0)) return 0;
    const double tests = static_cast<double>(pace.done_tests + pace.rest_tests);
    const double width = static_cast<double>(workers);
    // What the answers so far were estimated at, on the workers side by side.
    const double done_estimate = pace.estimate_ms * static_cast<double>(pace.done_tests) / tests / width;
    const double factor = pace.done_ms / done_estimate;
    if (!(factor >= kJoinPace) || !std::isfinite(factor)) return 0;
    const double rest = pace.done_ms * static_cast<double>(pace.rest_tests) / static_cast<double>(pace.done_tests);
    const std::uint64_t added = std::min<std::uint64_t>(most - workers, pace.queued_groups);
    const double all = width + static_cast<double>(added);
    // While the new ones start the others go on; what is left then is shared by all of them, the
    // new ones importing the modules they take, as slowed as the tests up to kJoinPace times.
    const double busy = std::min(factor, kJoinPace);
    const double imports = static_cast<double>(pace.queued_groups) * cost(costs.module_ms) * busy;
    const double together = start + (std::max(0.0, rest - start) * width + imports) / all;
    return together < rest ? added : 0;
}

std::uint64_t automatic_workers(std::uint64_t candidate, std::uint64_t cpus) {
    return std::max<std::uint64_t>(1, std::min(candidate, std::max<std::uint64_t>(1, cpus)));
}

double first_run_ms(const discovery::PrescanItem& item) {
    constexpr double kBase = 2.0;          // the weight every test has
    constexpr double kPerFixture = 3.0;    // the weight of each fixture it asks for
    constexpr double kAsync = 10.0;        // the weight of an async test
    constexpr double kNamedTime = 1.0;     // from here on the weight stands for time the test takes
    constexpr double kSmallTestMs = 0.007;  // a small test's own time (the plan adds what running it costs)
    constexpr double kFixtureMs = 0.003;    // one more small fixture set up and torn down for it
    double rest = item.weight - kBase - kPerFixture * static_cast<double>(item.fixture_params.size()) -
                  (item.is_async ? kAsync : 0.0);
    if (!(rest >= 0.0)) rest = 0.0;
    const double fixtures = static_cast<double>(item.fixture_params.size()) * kFixtureMs;
    const double fixture_sleeps = item.fixture_sleep_ms > 0.0 && std::isfinite(item.fixture_sleep_ms) ? item.fixture_sleep_ms : 0.0;
    return kSmallTestMs + fixtures + (rest >= kNamedTime ? rest : rest / 10.0) + fixture_sleeps;
}

ExecutionPlan plan_execution(std::vector<ModuleGroup> groups, const PlanInputs& in) {
    ExecutionPlan plan;
    std::uint64_t total = count_tests(groups);
    bool serial_mode = std::holds_alternative<ex::Serial>(in.mode) || std::holds_alternative<ex::Debug>(in.mode);
    const std::uint64_t automatic = automatic_workers(in.candidate, in.cpus);
    bool parallel;
    if (serial_mode || in.candidate < 2)
        parallel = false;
    else if (std::holds_alternative<ex::Workers>(in.mode))
        parallel = true;
    else if (!in.estimate)
        parallel = total >= in.min_parallel_tests;
    else {
        // Parallel when the workers, started side by side, finish before one process would; a plan
        // that went the other way last time needs a clear gain to change its mind.
        const std::uint64_t modules = groups.size() - std::min<std::uint64_t>(groups.size(), in.modules_held);
        const double estimate = static_cast<double>(*in.estimate);
        const WorkerChoice choice =
            choose_worker_count(estimate, total, modules, automatic, in.worker_start_ms, in.start_fixed, in.costs,
                                in.longest_ms, in.by_workers, {in.ready_workers, in.ready_start_ms, in.started_workers});
        const double serial = one_process_ms(estimate, total, in.costs) + std::max(0.0, in.import_again_ms);
        double margin = 1.0;
        if (in.last_automatic) margin = *in.last_automatic == 0 ? 1.0 / kChangeOfMind : kChangeOfMind;
        parallel = automatic >= 2 && choice.estimate_ms < serial * margin;
        plan.kept_by_margin = parallel != (automatic >= 2 && choice.estimate_ms < serial);
        if (automatic >= 2) plan.weighed_workers = choice.workers;
        plan.weighed_ms = choice.estimate_ms;
        plan.weighed_start_ms = choice.start_ms;
        plan.weighed_by_count = choice.by_count;
        plan.weighed_ready = choice.ready;
    }
    if (!parallel) {
        plan.serial_by_estimate = !serial_mode && in.candidate >= 2 && std::holds_alternative<ex::Auto>(in.mode) &&
                                  in.estimate && automatic >= 2;
        plan.worker_groups = std::move(groups);
        return plan;
    }
    std::uint64_t workers;
    if (auto* w = std::get_if<ex::Workers>(&in.mode))
        workers = w->count;
    else if (in.estimate)
        workers = plan.weighed_workers ? plan.weighed_workers : automatic;
    else
        workers = in.cpus;
    auto [inprocess, rest] = partition_inprocess_groups(std::move(groups));
    plan.inprocess_groups = std::move(inprocess);
    plan.worker_groups = std::move(rest);
    plan.workers = workers;
    if (in.auto_arrange == 0 || in.shared_groups.empty()) return plan;

    auto [batches, workers_left] = partition_by_fixture_groups(std::move(plan.worker_groups), in.shared_groups);
    std::uint64_t arranged = 0, largest = 0;
    for (const auto& b : batches) {
        auto n = count_tests(b);
        arranged += n;
        largest = std::max(largest, n);
    }
    std::uint64_t remaining = count_tests(workers_left);
    bool keep = true;
    if (arranged + remaining != 0) {
        double share = static_cast<double>(largest) / static_cast<double>(arranged + remaining) * 100.0;
        share = std::clamp(share, 0.0, 255.0);
        keep = static_cast<std::uint64_t>(share) <= in.auto_arrange;
    }
    if (keep) {
        plan.arranged_batches = std::move(batches);
        plan.worker_groups = std::move(workers_left);
        return plan;
    }
    plan.workers.reset();
    plan.worker_groups.clear();
    for (auto& b : batches)
        for (auto& g : b) plan.worker_groups.push_back(std::move(g));
    for (auto& g : workers_left) plan.worker_groups.push_back(std::move(g));
    return plan;
}

std::vector<std::string> declaring_package_dirs(const std::vector<FixtureModule>& modules) {
    std::vector<std::string> out;
    for (const auto& m : modules)
        if (!m.package_declarations.empty()) out.push_back(m.anchor);
    return out;
}

std::vector<std::string> sorted_declaring_dirs(const std::vector<FixtureModule>& modules) {
    auto dirs = declaring_package_dirs(modules);
    std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
        return std::filesystem::path(a) < std::filesystem::path(b);
    });
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
}

std::pair<std::vector<ModuleGroup>, std::vector<ModuleGroup>> unarrange_declaring_subtrees(
    std::vector<ModuleGroup> batch, const std::vector<std::string>& dirs) {
    std::vector<ModuleGroup> inside, outside;
    for (auto& g : batch) {
        bool under = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return path_under(g.path, d); });
        (under ? inside : outside).push_back(std::move(g));
    }
    return {std::move(inside), std::move(outside)};
}

void apply_declaring_subtrees(ExecutionPlan& plan, const std::vector<std::string>& dirs) {
    if (!dirs.empty()) {
        for (auto& batch : plan.arranged_batches) {
            auto [inside, outside] = unarrange_declaring_subtrees(std::move(batch), dirs);
            batch = std::move(outside);
            for (auto& g : inside) plan.worker_groups.push_back(std::move(g));
        }
    }
    std::erase_if(plan.arranged_batches, [](const std::vector<ModuleGroup>& b) { return b.empty(); });
}

}  // namespace vornale::execution
