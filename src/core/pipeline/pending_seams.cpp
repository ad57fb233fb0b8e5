// Placeholders for services whose real implementation lands with its own subsystem. Each owner
// deletes its entries here when the real one exists. Nothing here is user-visible behaviour.
#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "core/pipeline/mod.hpp"
#include "core/pipeline/query_driver.hpp"
#include "core/py/py.hpp"
#include "discovery/filter.hpp"
#include "inspect/app.hpp"
#include "report/session.hpp"

namespace vornale {

namespace pipeline {

std::expected<ExitCode, InternalError> query_command(Pipeline&&, config::cli::QueryArgs, bool) {
    return exit_code::kSuccess;
}

}  // namespace pipeline


namespace discovery::filter {
namespace {
// Whole-component prefix: /r/pk does not contain /r/pkg/t.py.
bool contains_path(std::string_view dir, std::string_view path) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return true;
    if (!path.starts_with(dir)) return false;
    return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}
size_t components(std::string_view dir) {
    size_t n = 0;
    bool in = false;
    for (char c : dir) {
        if (c == '/') in = false;
        else if (!in) { in = true; ++n; }
    }
    return n;
}
}  // namespace

std::vector<ModuleGroup> group_by_module(const std::vector<TestItemPtr>& items) {
    std::vector<ModuleGroup> out;
    std::unordered_map<std::string_view, size_t> index;
    for (const auto& item : items) {
        auto path = item->node_id.module_path();
        auto [it, fresh] = index.try_emplace(path, out.size());
        if (fresh) {
            out.push_back({std::string(path), {}});
            // Re-key on the group's own copy so the view stays valid.
            index.erase(it);
            index.emplace(out.back().path, out.size() - 1);
            it = index.find(out.back().path);
        }
        out[it->second].items.push_back(item);
    }
    return out;
}

std::vector<TaskGroup> group_by_package(std::vector<ModuleGroup> groups, const std::vector<std::string>& package_dirs) {
    std::vector<TaskGroup> singles;
    if (package_dirs.empty()) {
        for (auto& g : groups) singles.push_back(TaskGroup::single(std::move(g)));
        return singles;
    }
    std::vector<TaskGroup> packaged;
    for (auto& g : groups) {
        const std::string* chosen = nullptr;
        for (const auto& dir : package_dirs) {
            if (!contains_path(dir, g.path)) continue;
            if (!chosen || components(dir) < components(*chosen)) chosen = &dir;
        }
        if (!chosen) {
            singles.push_back(TaskGroup::single(std::move(g)));
            continue;
        }
        auto it = std::find_if(packaged.begin(), packaged.end(), [&](const TaskGroup& t) { return *t.package == *chosen; });
        if (it == packaged.end()) {
            packaged.push_back(TaskGroup{{}, *chosen});
            it = packaged.end() - 1;
        }
        it->modules.push_back(std::move(g));
    }
    for (auto& t : packaged) singles.push_back(std::move(t));
    return singles;
}
}  // namespace discovery::filter

namespace inspect {
std::expected<void, std::string> run(const config::cli::InspectArgs&, const config::Config&) {
    return std::unexpected(std::string("the inspector is not available in this build"));
}
}  // namespace inspect


}  // namespace vornale
