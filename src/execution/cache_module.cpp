// The module half of the cache: items of unchanged test modules are reused instead of re-imported.
// An entry is the confirmation that an import of the file at its stamp, under its fixtures
// (`fixtures`, the digest of every definition the file's tests see), collected exactly what the
// pre-scan read; collection stores none otherwise, so an entry found is an entry proven.
#include <sys/stat.h>

#include "execution/cache.hpp"

namespace vornale::execution {

namespace {

// The runner's own wording for an item that is gone at run time (see the Python executor).
constexpr std::string_view kRecollectHint = "re-run to re-collect";

}  // namespace

NodeId stored_item_id(std::string_view module_path, const TestItem& item) {
    std::optional<std::string_view> param;
    if (item.param_id) param = *item.param_id;
    return NodeId::make(module_path, item.fn_name.view(), param);
}

bool names_stale_item(const TestOutcome& outcome) {
    if (outcome.kind() != OutcomeKind::Error) return false;
    const FailureDiagnostic* diagnostic = outcome.diagnostic();
    return diagnostic != nullptr && diagnostic->message.ends_with(kRecollectHint);
}

std::optional<FileStamp> TestCache::file_stamp(const std::string& path) { return files::file_stamp(path); }

void TestCache::invalidate_modules() {
    bool removed = false;
    for (auto it = modules_.begin(); it != modules_.end();) {
        struct stat st {};
        if (::stat(it->first.c_str(), &st) == 0) {
            ++it;
            continue;
        }
        // A file that is gone holds none of its tests any more.
        if (it->first.empty()) {
            // Node ids without "::" have an empty module path too, and the index leaves them out.
            std::erase_if(timings_, [&](const auto& kv) { return NodeId(kv.first).module_path().empty(); });
            forget_module_index();
        } else {
            drop_module_timings(it->first, nullptr);
        }
        it = modules_.erase(it);
        removed = true;
    }
    if (removed) dirty_ = true;
}

std::optional<std::vector<TestItemPtr>> TestCache::cached_module_items(std::string_view module_path,
                                                                       const FileStamp& stamp,
                                                                       std::string_view fixtures) const {
    auto it = modules_.find(module_path);
    if (it == modules_.end() || it->second.stamp != stamp || it->second.fixtures != fixtures) return std::nullopt;
    return it->second.items;
}

void TestCache::update_module_cache(std::string_view module_path, const std::vector<TestItemPtr>& items,
                                    const std::optional<FileStamp>& stamp, std::string_view fixtures) {
    if (stamp) {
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
        modules_.insert_or_assign(std::string(module_path), std::move(entry));
        dirty_ = true;
    } else if (auto it = modules_.find(module_path); it != modules_.end()) {
        modules_.erase(it);
        dirty_ = true;
    }
    forget_missing_tests(module_path, items);
}

void TestCache::drop_stale_modules(const std::vector<TestTiming>& timings) {
    for (const auto& t : timings) {
        if (!t.stale_item) continue;
        auto it = modules_.find(t.node_id.module_path());
        if (it == modules_.end()) continue;
        modules_.erase(it);
        dirty_ = true;
    }
}

}  // namespace vornale::execution
