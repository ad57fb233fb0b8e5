// An entry is the confirmation that an import of the file at its stamp, under its fixtures
// (`fixtures`, the digest of every definition the file's tests see), collected exactly what the
// pre-scan read; collection stores none otherwise, so an entry found is an entry proven.
#include <sys/stat.h>

#include <unordered_set>

#include "collect/module_cache.hpp"

namespace vornale::collect {

NodeId stored_item_id(std::string_view module_path, const TestItem& item) {
    std::optional<std::string_view> param;
    if (item.param_id) param = *item.param_id;
    return NodeId::make(module_path, item.fn_name.view(), param);
}

std::optional<FileStamp> ModuleCache::file_stamp(const std::string& path) { return files::file_stamp(path); }

std::vector<std::string> ModuleCache::drop_gone(const std::vector<std::string>& present) {
    std::unordered_set<std::string_view> walked(present.begin(), present.end());
    std::vector<std::string> gone;
    for (auto it = entries_.begin(); it != entries_.end();) {
        struct stat st {};
        if (walked.contains(it->first) || ::stat(it->first.c_str(), &st) == 0) {
            ++it;
            continue;
        }
        gone.push_back(it->first);
        it = entries_.erase(it);
    }
    if (!gone.empty()) changed_ = true;
    return gone;
}

std::optional<std::vector<TestItemPtr>> ModuleCache::items(std::string_view module_path, const FileStamp& stamp,
                                                           std::string_view fixtures) const {
    auto it = entries_.find(module_path);
    if (it == entries_.end() || it->second.stamp != stamp || it->second.fixtures != fixtures) return std::nullopt;
    return it->second.items;
}

void ModuleCache::store(std::string_view module_path, const std::vector<TestItemPtr>& items,
                        const std::optional<FileStamp>& stamp, std::string_view fixtures) {
    if (!stamp) {
        drop(module_path);
        return;
    }
    ModuleCacheEntry entry;
    entry.mtime_secs = stamp->mtime_ns / 1'000'000'000ULL;
    entry.stamp = stamp;
    entry.fixtures = fixtures;
    entry.items.reserve(items.size());
    for (const auto& item : items) {
        // Stored as a later run would read it back: its node id made from the module path.
        NodeId id = stored_item_id(module_path, *item);
        if (id == item->node_id) {
            entry.items.push_back(item);
        } else {
            auto copy = std::make_shared<TestItem>(*item);
            copy->node_id = std::move(id);
            entry.items.push_back(std::move(copy));
        }
    }
    entries_.insert_or_assign(std::string(module_path), std::move(entry));
    changed_ = true;
}

bool ModuleCache::drop(std::string_view module_path) {
    auto it = entries_.find(module_path);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    changed_ = true;
    return true;
}

void ModuleCache::clear() {
    if (entries_.empty()) return;
    entries_.clear();
    changed_ = true;
}

}  // namespace vornale::collect
