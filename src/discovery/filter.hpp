// Module groups and task groups: the units the scheduler orders and hands out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/item.hpp"

namespace vornale::discovery::filter {

// The tests of one module, in run order.
struct ModuleGroup {
    std::string path;
    std::vector<TestItemPtr> items;
};

// One or more module groups run together (on one worker, or in one in-process pass).
struct TaskGroup {
    std::vector<ModuleGroup> modules;
    std::optional<std::string> package;

    static TaskGroup single(ModuleGroup group) {
        TaskGroup task;
        task.modules.push_back(std::move(group));
        return task;
    }
    std::vector<TestItemPtr> items() const {
        std::vector<TestItemPtr> out;
        for (const auto& m : modules) out.insert(out.end(), m.items.begin(), m.items.end());
        return out;
    }
};

std::vector<ModuleGroup> group_by_module(const std::vector<TestItemPtr>& items);
std::vector<TaskGroup> group_by_package(std::vector<ModuleGroup> groups, const std::vector<std::string>& package_dirs);

}  // namespace vornale::discovery::filter
