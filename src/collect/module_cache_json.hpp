// The module cache's records as the run's cache file keeps them, one per module under its path:
// its stamp, its fixture digest and its items. The file itself is read and written by the timing
// cache, which holds these records beside its own.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Every record ends with a "sum" member: the checksum of the key it is kept under (as the file keeps
// it, relative to the root directory) and of its own text before the member. A record whose bytes
// no longer give its sum is damaged, and read as a miss: never as items that may lack a test.
//
// The checksum of a record's key, where the record's own text continues it.
std::uint32_t key_sum(std::string_view stored_key);
// Appends the "sum" member to a record whose text so far (from its opening brace) is `text`.
void seal(json_record::Writer& out, std::uint32_t key_sum, std::string_view text);
// Whether the record's text as read (its braces, any blanks after them) ends with a sum its bytes give.
bool sealed(std::string_view text, std::uint32_t key_sum);

// A generous guess of the text a record takes, to cut the file into pieces of about equal size.
inline std::size_t weight(const ModuleCacheEntry& entry) { return 160 + entry.items.size() * 300; }

}  // namespace vornale::collect::module_json
