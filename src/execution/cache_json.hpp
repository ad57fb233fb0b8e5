// The timing cache as text: reading a document into its maps and writing the maps back, in one pass
// each. A cache holds a record per test and the items of every module, so for a large suite these two
// are a noticeable part of every run; neither builds a document tree of the whole file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record_write.hpp"
#include "execution/cache.hpp"

namespace vornale::execution::cache_json {

// What the run keeps of its workers from one run to the next.
struct Workers {
    std::optional<double> start_ms;
    std::optional<std::uint64_t> automatic;
    // "result_ms", "worker_test_ms", "inprocess_test_ms", "lead_ms": a figure that is no number,
    // below zero or (a cost per test) above a second is left out when read, as if never measured.
    MeasuredCosts costs;
    // "by_workers": {"2": {"start_ms": ..., "worker_test_ms": ...}, ...}; a count or figure that is
    // damaged is left out when read.
    CostsByWorkers by_workers;
};

struct Document {
    std::uint32_t version = 0;
    TextMap<CacheEntry> timings;
    TextMap<ModuleCacheEntry> modules;
    Workers workers;  // "workers": {"start_ms": ..., "automatic": ..., costs}, what of it was written
};

// Bytes a text may hold as they are, in the document and in memory alike.
using json_record::kPlain;

// Keys of the two maps (node ids, module paths) are kept relative to the root directory, so a cache
// moved with its project (a CI cache restored at another checkout path) still names its files: a
// key under the root is written as this prefix and the rest of the path, and read back under the
// root the run was given. Keys outside the root stay absolute.
using json_record::kRootedPrefix;

// nullopt when the text is not a valid cache of this version: not JSON, a key repeated inside one
// record or at the top (the "timings" and "modules" maps may repeat keys: the later value stands), a
// missing or mistyped member, or a version other than TestCache::kVersion. `root` is the root
// directory with its final separator (empty: keys are taken as written). With `kReadAhead` bytes or
// more readable past the text's end (`readable_past_end`: a buffer's spare room), the text is read
// where it is rather than copied first.
inline constexpr std::size_t kReadAhead = 64;
std::optional<Document> read(std::string_view text, std::string_view root = {}, std::size_t readable_past_end = 0);

// The document, indented by two spaces, members in byte order of their keys; keys under `root` (with
// its final separator; empty: none) written relative to it.
std::string write(std::uint32_t version, const TextMap<CacheEntry>& timings,
                  const TextMap<ModuleCacheEntry>& modules, std::string_view root = {},
                  const Workers& workers = {});
// The same text in pieces to be written one after the other: a large cache is written on several
// threads, and its pieces go to the file without being joined first.
std::vector<std::string> write_pieces(std::uint32_t version, const TextMap<CacheEntry>& timings,
                                      const TextMap<ModuleCacheEntry>& modules, std::string_view root = {},
                                      const Workers& workers = {});

}  // namespace vornale::execution::cache_json
