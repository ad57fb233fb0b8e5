// The module cache's records as the run's cache file keeps them, one per module under its path:
// its stamp, its fixture digest and its items. The file itself is read and written by the timing
// cache, which holds these records beside its own.
#pragma once

#include <cstddef>
#include <string_view>

#include <simdjson.h>

#include "collect/module_cache.hpp"
#include "core/json/record_write.hpp"

namespace vornale::collect::module_json {

// Which members an item's record must carry: the cache writes every one it reads back; a worker's
// answer leaves out those at their defaults (no marks, no case, no fixtures).
enum class ItemForm { Stored, Sparse };

// Reads one item's record into `item` (its node id is the caller's to make); false when the record
// breaks the rules of its fields.
bool read_item(simdjson::ondemand::value value, TestItem& item, ItemForm form);

// Reads one record into `entry`, its items' node ids made from `path`; false when the record breaks
// the rules of its fields.
bool read(simdjson::ondemand::value value, ModuleCacheEntry& entry, std::string_view path);

// Writes the members of one record (the braces around them are the caller's) in the compact form.
void write(json_record::Writer& out, const ModuleCacheEntry& entry);

// A generous guess of the text a record takes, to cut the file into pieces of about equal size.
inline std::size_t weight(const ModuleCacheEntry& entry) { return 160 + entry.items.size() * 300; }

}  // namespace vornale::collect::module_json
