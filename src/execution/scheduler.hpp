// Orders the module groups of a run by the configured strategy.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "config/enums.hpp"
#include "core/types/task_group.hpp"
#include "execution/cache.hpp"

namespace vornale::execution {

// `first_run_ms` (by module path) is what the modules no test of which is timed yet are expected to take.
void apply_schedule_strategy(std::vector<ModuleGroup>& groups, config::ScheduleStrategy strategy,
                             const TestCache& cache, const TextSet& last_failed,
                             const std::unordered_map<std::string, double>* first_run_ms = nullptr);
// "LongestFirst", "FailedFirst" or "Random".
// The strategy a run uses: the configured one, except that `--ff` (failed mode "first") turns the
// default longest-first into failed-first.
config::ScheduleStrategy effective_strategy(const config::Config& config);

std::string_view strategy_name(config::ScheduleStrategy strategy);

}  // namespace vornale::execution
