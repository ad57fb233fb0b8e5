// Execution planning: serial or parallel, how many workers, which tests stay in the main process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/types/item.hpp"
#include "discovery/filter.hpp"

namespace vornale::execution {

using discovery::filter::ModuleGroup;

struct ExecutionPlan {
    std::optional<std::uint64_t> workers;  // absent: serial
    std::vector<ModuleGroup> inprocess_groups;
    std::vector<std::vector<ModuleGroup>> arranged_batches;
    std::vector<ModuleGroup> worker_groups;
};

struct PlanInputs {
    config::ExecutionMode mode;
    std::uint64_t candidate = 1;
    std::uint64_t min_parallel_tests = 100;
    std::uint8_t auto_arrange = 70;
    double spawn_overhead_ms = 250.0;
    std::vector<std::vector<std::string>> shared_groups;
    std::optional<std::uint64_t> estimate;
    std::uint64_t cpus = 1;
};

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
