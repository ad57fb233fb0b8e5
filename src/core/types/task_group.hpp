// The units of work a run hands out: the tests of one module, and the modules run together on one
// worker or in one in-process pass.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types/item.hpp"

namespace vornale {

// The tests of one module, in run order.
struct ModuleGroup {
    std::string path;
    std::vector<TestItemPtr> items;
    // What its tests are expected to take (ms): their cached times, else the pre-scan's estimate;
    // 0 where nothing tells. Set where the groups are ordered.
    double estimate_ms = 0.0;
};

// One or more module groups run together (on one worker, or in one in-process pass).
struct TaskGroup {
    std::vector<ModuleGroup> modules;
    // The package directory the modules were merged under.
    std::optional<std::string> package;

    static TaskGroup single(ModuleGroup group);
    std::vector<TestItemPtr> items() const;
    double estimate_ms() const;
};

// Modules in the order of their first item; each module's items keep their order.
std::vector<ModuleGroup> group_by_module(std::span<const TestItemPtr> items);
// The distinct (module path, function name) pairs of both lists: the cases of one function count once.
std::size_t count_functions(std::span<const TestItemPtr> items, std::span<const TestItemPtr> more = {});
// Single-module tasks first, then one task per chosen package directory (the outermost one that
// contains the module, compared by whole path components), in first-chosen order.
std::vector<TaskGroup> group_by_package(std::vector<ModuleGroup> groups, std::span<const std::string> package_dirs);

}  // namespace vornale
