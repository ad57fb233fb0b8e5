// The module cache: per test module the items an import yielded, so a later run that finds the file
// unchanged takes them instead of importing it again. It is kept in the run's cache file beside the
// timings, which read and write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/stamp.hpp"
#include "core/text/text_map.hpp"
#include "core/types/item.hpp"
#include "core/types/node_id.hpp"

namespace vornale::collect {

// What tells a module file's content apart between runs (size, nanosecond times).
using FileStamp = files::FileStamp;

// The node id of a stored item of the module: the file keeps none, so the path and the item give it.
NodeId stored_item_id(std::string_view module_path, const TestItem& item);

struct ModuleCacheEntry {
    std::uint64_t mtime_secs = 0;
    // Absent in entries written before stamps were kept: such an entry is never reused.
    std::optional<FileStamp> stamp;
    // What the items' fixture dependencies were worked out from (the fixture session's digest of the
    // definitions the module's tests see); empty when none was given.
    std::string fixtures;
    // Shared with the runs that reuse them. Their node ids are built from the module path (the file
    // does not store them).
    std::vector<TestItemPtr> items;
};

class ModuleCache {
public:
    ModuleCache() = default;
    explicit ModuleCache(text::TextMap<ModuleCacheEntry> entries) : entries_(std::move(entries)) {}

    const text::TextMap<ModuleCacheEntry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }
    // Whether an entry was stored or dropped since the cache was read.
    bool changed() const noexcept { return changed_; }

    // The stored items of the module when its entry carries exactly this stamp and fixture digest.
    std::optional<std::vector<TestItemPtr>> items(std::string_view module_path, const FileStamp& stamp,
                                                  std::string_view fixtures = {}) const;
    // Stores the freshly collected items under the stamp and fixture digest; without a stamp (the
    // items may not be reused) any entry of the module is dropped instead.
    void store(std::string_view module_path, const std::vector<TestItemPtr>& items,
               const std::optional<FileStamp>& stamp, std::string_view fixtures = {});
    // Drops the module's entry; true when there was one.
    bool drop(std::string_view module_path);
    // Drops the entries whose file can no longer be examined and returns their paths. The files of
    // `present` (found by a walk a moment ago) are taken as there without a look of their own.
    std::vector<std::string> drop_gone(const std::vector<std::string>& present = {});
    // Drops every entry (items collected by another build of the collector).
    void clear();

    // The file's stamp; none when its metadata cannot be read or a time lies before the epoch.
    static std::optional<FileStamp> file_stamp(const std::string& path);

private:
    text::TextMap<ModuleCacheEntry> entries_;
    bool changed_ = false;
};

}  // namespace vornale::collect
