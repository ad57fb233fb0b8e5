// The module half of the cache: items of unchanged test modules are reused instead of re-imported.
#include <sys/stat.h>

#include "execution/cache.hpp"

namespace vornale::execution {

std::uint64_t TestCache::module_mtime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

void TestCache::invalidate_modules() {
    bool removed = false;
    for (auto it = modules_.begin(); it != modules_.end();) {
        struct stat st {};
        if (::stat(it->first.c_str(), &st) == 0) {
            ++it;
            continue;
        }
        // A file that is gone holds none of its tests any more.
        std::string gone = it->first;
        std::erase_if(timings_, [&](const auto& kv) { return NodeId(kv.first).module_path() == gone; });
        it = modules_.erase(it);
        removed = true;
    }
    if (removed) dirty_ = true;
}

std::optional<std::vector<TestItemPtr>> TestCache::cached_module_items(std::string_view module_path,
                                                                       std::uint64_t mtime) const {
    auto it = modules_.find(module_path);
    if (it == modules_.end() || it->second.mtime_secs != mtime) return std::nullopt;
    std::vector<TestItemPtr> out;
    out.reserve(it->second.items.size());
    for (const auto& stored : it->second.items) {
        auto item = std::make_shared<TestItem>(stored);
        std::optional<std::string_view> param;
        if (item->param_id) param = *item->param_id;
        item->node_id = NodeId::make(module_path, item->fn_name.view(), param);
        out.push_back(std::move(item));
    }
    return out;
}

void TestCache::update_module_cache(std::string_view module_path, const std::vector<TestItemPtr>& items,
                                    std::uint64_t mtime) {
    ModuleCacheEntry entry;
    entry.mtime_secs = mtime;
    entry.items.reserve(items.size());
    for (const auto& item : items) entry.items.push_back(*item);
    modules_.insert_or_assign(std::string(module_path), std::move(entry));
    forget_missing_tests(module_path, items);
    dirty_ = true;
}

}  // namespace vornale::execution
