#include "core/types/task_group.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <unordered_map>

namespace vornale {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

TaskGroup TaskGroup::single(ModuleGroup group) {
    TaskGroup task;
    task.modules.push_back(std::move(group));
    return task;
}

std::vector<TestItemPtr> TaskGroup::items() const {
    std::vector<TestItemPtr> out;
    for (const auto& m : modules) out.insert(out.end(), m.items.begin(), m.items.end());
    return out;
}

std::vector<ModuleGroup> group_by_module(std::span<const TestItemPtr> items) {
    std::vector<ModuleGroup> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& item : items) {
        std::string path(item->module_path());
        auto [it, inserted] = index.try_emplace(path, groups.size());
        if (inserted) groups.push_back(ModuleGroup{std::move(path), {}});
        groups[it->second].items.push_back(item);
    }
    return groups;
}

std::vector<TaskGroup> group_by_package(std::vector<ModuleGroup> groups, std::span<const std::string> packages) {
    std::vector<TaskGroup> singles;
    if (packages.empty()) {
        for (auto& g : groups) singles.push_back(TaskGroup::single(std::move(g)));
        return singles;
    }
    std::vector<std::vector<fs::path>> package_parts;
    for (const auto& p : packages) package_parts.push_back(components(fs::path(p)));

    // Tasks per directory, in the order each directory was first chosen; a directory is its
    // components, so "/r/pkg" and "/r/pkg/" are one key.
    std::vector<TaskGroup> merged;
    std::vector<std::vector<fs::path>> merged_keys;
    for (auto& group : groups) {
        auto module_parts = components(fs::path(group.path));
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < packages.size(); ++i) {
            const auto& dir = package_parts[i];
            // A directory contains a path when the path begins with all of its components.
            bool contains = dir.size() <= module_parts.size() && std::equal(dir.begin(), dir.end(), module_parts.begin());
            if (!contains) continue;
            // The outermost containing directory wins; among equally deep ones the first.
            if (!chosen || dir.size() < package_parts[*chosen].size()) chosen = i;
        }
        if (!chosen) {
            singles.push_back(TaskGroup::single(std::move(group)));
            continue;
        }
        auto known = std::find(merged_keys.begin(), merged_keys.end(), package_parts[*chosen]);
        if (known != merged_keys.end()) {
            merged[static_cast<std::size_t>(known - merged_keys.begin())].modules.push_back(std::move(group));
            continue;
        }
        TaskGroup task;
        task.package = packages[*chosen];
        task.modules.push_back(std::move(group));
        merged_keys.push_back(package_parts[*chosen]);
        merged.push_back(std::move(task));
    }
    singles.insert(singles.end(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
    return singles;
}

}  // namespace vornale
