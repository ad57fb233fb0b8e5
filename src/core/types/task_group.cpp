#include "core/types/task_group.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/threads/pieces.hpp"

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

double TaskGroup::estimate_ms() const {
    double sum = 0.0;
    for (const auto& m : modules) sum += m.estimate_ms;
    return sum;
}

std::vector<TestItemPtr> TaskGroup::items() const {
    std::vector<TestItemPtr> out;
    for (const auto& m : modules) out.insert(out.end(), m.items.begin(), m.items.end());
    return out;
}

std::vector<ModuleGroup> group_by_module(std::span<const TestItemPtr> items) {
    std::vector<ModuleGroup> groups;
    // Keyed by the items' own text, which outlives the call; a module's items mostly come one after
    // the other, and those after the first need no look-up.
    std::unordered_map<std::string_view, std::size_t> index;
    std::string_view last_path;
    std::size_t last = 0;
    for (const auto& item : items) {
        const std::string_view path = item->module_path();
        if (groups.empty() || path != last_path) {
            auto [it, inserted] = index.try_emplace(path, groups.size());
            if (inserted) groups.push_back(ModuleGroup{std::string(path), {}});
            last_path = path;
            last = it->second;
        }
        groups[last].items.push_back(item);
    }
    return groups;
}

namespace {

// The functions of a stretch of items that begins a module's run, each run of one module's items
// counted among its own names, and the modules of those runs in order.
struct RunsCount {
    std::size_t functions = 0;
    std::vector<std::string_view> modules;
};

// The items of the two lists as one sequence.
struct Joined {
    std::span<const TestItemPtr> items, more;
    std::size_t size() const noexcept { return items.size() + more.size(); }
    const TestItem& operator[](std::size_t i) const noexcept {
        return i < items.size() ? *items[i] : *more[i - items.size()];
    }
};

RunsCount count_runs(const Joined& all, std::size_t begin, std::size_t end) {
    RunsCount out;
    // Sorted once the run is through: a large suite's names then cost no allocation each.
    std::vector<std::string_view> names;
    auto distinct = [&names] {
        std::ranges::sort(names);
        const auto n = static_cast<std::size_t>(std::ranges::unique(names).begin() - names.begin());
        names.clear();
        return n;
    };
    for (std::size_t i = begin; i < end; ++i) {
        const TestItem& item = all[i];
        const std::string_view path = item.node_id.module_path();
        if (out.modules.empty() || path != out.modules.back()) {
            out.functions += distinct();
            out.modules.push_back(path);
        }
        // The cases of a parametrized function mostly follow one another.
        const std::string_view name = item.fn_name.view();
        if (names.empty() || names.back() != name) names.push_back(name);
    }
    out.functions += distinct();
    return out;
}

// Items per stretch counted on a thread of its own.
constexpr std::size_t kItemsPerPiece = 16 * 1024;

}  // namespace

std::size_t count_functions(std::span<const TestItemPtr> items, std::span<const TestItemPtr> more) {
    // A module's items come one after the other, so its functions are counted among the names of its
    // run of items alone; a large suite's runs are counted in stretches side by side, each beginning
    // a run. Should a module come again further on, the count starts over with every pair in one set.
    const Joined all{items, more};
    const std::size_t n = all.size();
    const std::size_t pieces = threads::piece_count(n, kItemsPerPiece, 8);
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 1; k < pieces; ++k) {
        std::size_t at = std::max(starts.back(), n * k / pieces);
        while (at > 0 && at < n && all[at].node_id.module_path() == all[at - 1].node_id.module_path()) ++at;
        starts.push_back(at);
    }
    starts.push_back(n);
    std::vector<RunsCount> counts(pieces);
    threads::run_pieces(pieces, [&](std::size_t k) { counts[k] = count_runs(all, starts[k], starts[k + 1]); });
    std::unordered_set<std::string_view> modules_done;
    std::size_t counted = 0;
    bool interleaved = false;
    for (const auto& count : counts) {
        counted += count.functions;
        for (const auto module : count.modules) interleaved = !modules_done.insert(module).second || interleaved;
    }
    if (!interleaved) return counted;
    struct PairHash {
        std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
            std::hash<std::string_view> h;
            return h(p.first) * 31 + h(p.second);
        }
    };
    std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> functions;
    functions.reserve(items.size() + more.size());
    for (const auto list : {items, more})
        for (const auto& item : list) functions.emplace(item->node_id.module_path(), item->fn_name.view());
    return functions.size();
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
