/*
 * Decides the order in which module groups run. effective_strategy settles which strategy applies,
 * and apply_schedule_strategy then reorders the caller's vector in place. It moves whole groups
 * and leaves the tests inside them alone, apart from whatever the cache's own sorting does.
 */
#include "execution/scheduler.hpp"

#include <algorithm>
#include <random>

namespace vornale::execution {

std::string_view strategy_name(config::ScheduleStrategy strategy) {
    switch (strategy) {
        case config::ScheduleStrategy::LongestFirst: return "LongestFirst";
        case config::ScheduleStrategy::FailedFirst: return "FailedFirst";
        case config::ScheduleStrategy::Random: return "Random";
    }
    // Reached only by a value outside the enumerators.
    return "LongestFirst";
}

config::ScheduleStrategy effective_strategy(const config::Config& config) {
    // Failures first is what `--ff` asks for; longest-first would undo the order selection made.
    if (config.filter.failed == config::FailedMode::First && config.filter.schedule == config::ScheduleStrategy::LongestFirst)
        return config::ScheduleStrategy::FailedFirst;
    // An explicitly random schedule therefore stays random even with failures first.
    return config.filter.schedule;
}

void apply_schedule_strategy(std::vector<ModuleGroup>& groups, config::ScheduleStrategy strategy,
                             const TestCache& cache, const TextSet& last_failed,
                             const std::unordered_map<std::string, double>* first_run_ms) {
    switch (strategy) {
        case config::ScheduleStrategy::LongestFirst: cache.sort_groups(groups, first_run_ms); break;
        case config::ScheduleStrategy::FailedFirst: {
            // The cache's order is set first, because the split below keeps it within both halves.
            cache.sort_groups(groups, first_run_ms);
            std::vector<std::pair<bool, size_t>> keys;
            keys.reserve(groups.size());
            for (size_t i = 0; i < groups.size(); ++i) {
                bool has_failed = std::any_of(groups[i].items.begin(), groups[i].items.end(),
                                              [&](const TestItemPtr& t) { return last_failed.contains(t->node_id.view()); });
                // The flag is negated because false sorts before true. If only B of A, B, C holds
                // a failure, the keys are (true,0), (false,1), (true,2) and the result is B, A, C.
                keys.push_back({!has_failed, i});
            }
            // Must be stable, or groups with equal flags would lose the cache's order.
            std::stable_sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.first < b.first; });
            std::vector<ModuleGroup> sorted;
            sorted.reserve(groups.size());
            // Each index occurs once, so no group is moved from twice.
            for (auto& k : keys) sorted.push_back(std::move(groups[k.second]));
            groups = std::move(sorted);
            break;
        }
        case config::ScheduleStrategy::Random: {
            if (groups.size() < 2) break;
            // Seeded once per thread, so later shuffles continue the same sequence instead of
            // starting over.
            thread_local std::mt19937_64 rng{std::random_device{}()};
            std::shuffle(groups.begin(), groups.end(), rng);
            break;
        }
    }
}

}  // namespace vornale::execution
