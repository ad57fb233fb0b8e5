// The cache's timing entries grouped by module, for the questions asked once per module.
#include "execution/cache.hpp"

namespace vornale::execution {

TextMap<ModuleIndex::Ids>& ModuleIndex::of(const TextMap<CacheEntry>& timings) {
    if (map_) return *map_;
    map_.emplace();
    for (const auto& [id, entry] : timings) {
        std::string_view view = id;
        auto end = view.find("::");
        if (end == std::string_view::npos) continue;
        auto module = view.substr(0, end);
        auto it = map_->find(module);
        if (it == map_->end()) it = map_->emplace(std::string(module), Ids{}).first;
        it->second.push_back(view);
    }
    return *map_;
}

bool TestCache::drop_module_timings(std::string_view module_path, const std::unordered_set<std::string_view>* keep) {
    auto& index = by_module_.of(timings_);
    auto it = index.find(module_path);
    if (it == index.end()) return false;
    ModuleIndex::Ids kept;
    bool removed = false;
    for (std::string_view id : it->second) {
        if (keep && keep->contains(id)) {
            kept.push_back(id);
            continue;
        }
        // `id` views the key of the entry erased here; it is not used again.
        timings_.erase(timings_.find(id));
        removed = true;
    }
    if (kept.empty())
        index.erase(it);
    else
        it->second = std::move(kept);
    return removed;
}

}  // namespace vornale::execution
