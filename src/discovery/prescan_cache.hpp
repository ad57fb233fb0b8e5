// The pre-scan cache, .vornale_cache/prescan under the root directory: per test file, what the
// (non-deep) pre-scan found, under the file's stamp. A later run or query takes the verdict of an
// unchanged file from here and neither reads nor parses it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/files/stamp.hpp"
#include "core/text/text_map.hpp"
#include "discovery/prescan.hpp"

namespace vornale::discovery {

// A kept verdict: never deep (no source, no statements).
struct CachedPrescan {
    PrescanResult result;
    // Whether CPython compiles the file (the import's verdict, stricter than the parser's), when
    // known: always for no tests and unparsable, for tests once someone asked.
    std::optional<bool> compiles;
};

// What a module of the test tree that a test file imports holds of its own, by its text alone: whether
// it is static itself (read as a test file is, and defining no unittest class), and what its
// import-time code imports. Where those imports lead is settled afresh on every run.
struct HelperReading {
    bool own_static = false;
    std::vector<std::string> imports;
};

// How much of a kept verdict a look-up decodes: all of it, or the verdict and the module's flags
// alone (a `Tests` result then has no items and no module marks).
enum class PrescanDetail { Full, Verdict };

class PrescanCache {
public:
    // Never fails: a missing, unreadable, truncated, foreign or corrupt file gives an empty cache.
    static PrescanCache load(const std::string& rootdir);
    // The document's entries; none when it is not one this build and interpreter wrote. Paths the
    // document keeps relative to the root directory are read under `rootdir` (none: as written).
    static std::optional<PrescanCache> parse(std::string_view bytes, const std::string& rootdir = {});
    // The document as `save` writes it for `rootdir` (none: every path as the run knows it).
    std::string render(const std::string& rootdir = {}) const;
    // Forgets the entries of files that were not looked up since loading and no longer exist,
    // then writes the file whole when anything changed. Errors only mean a colder next run.
    void save(const std::string& rootdir);
    static std::string file_path(const std::string& rootdir);
    // What a kept verdict depends on besides the file's text: this build of vornale and the exact
    // interpreter. Entries written under another key are not used.
    static const std::string& key();

    // The verdict kept for `path` under exactly `stamp`; none on a miss or an entry that does not
    // decode. Safe on many threads at once (nothing else may run meanwhile).
    std::optional<CachedPrescan> find(std::string_view path, const files::FileStamp& stamp,
                                      PrescanDetail detail = PrescanDetail::Full) const;
    // A verdict as the cache keeps it; encoding is the costly part of storing, and may run on any
    // thread.
    struct Encoded {
        std::vector<std::uint8_t> bytes;
    };
    static Encoded encode(const PrescanResult& result);
    // Keeps `result` (its source and statements are not kept) for the file under `stamp`.
    void store(const std::string& path, const files::FileStamp& stamp, Encoded verdict, std::optional<bool> compiles);
    void store(const std::string& path, const files::FileStamp& stamp, const PrescanResult& result,
               std::optional<bool> compiles) {
        store(path, stamp, encode(result), compiles);
    }
    // Adds the compile verdict to the entry held under exactly `stamp`, if any.
    void store_compiles(std::string_view path, const files::FileStamp& stamp, bool compiles);
    // The file was part of this run: its entry is not examined for removal on save.
    void mark_seen(std::string_view path);

    // The same for fixture homes (a `__fixtures__.py`, a package's `__init__.py`), kept apart from the
    // test files' verdicts so that a file that is both never mixes the two. A failed scan is never kept.
    std::optional<PrescanFixtureResult> find_home(std::string_view path, const files::FileStamp& stamp) const;
    void store_home(std::string_view path, const files::FileStamp& stamp, const PrescanFixtureResult& result);
    void mark_home_seen(std::string_view path);
    // The same for the test tree's modules that test files import (a large one costs a parse on
    // every run otherwise), apart from both.
    std::optional<HelperReading> find_helper(std::string_view path, const files::FileStamp& stamp) const;
    void store_helper(std::string_view path, const files::FileStamp& stamp, const HelperReading& reading);
    void mark_helper_seen(std::string_view path);

    bool dirty() const noexcept { return dirty_; }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        files::FileStamp stamp;
        std::optional<bool> compiles;
        std::vector<std::uint8_t> verdict;  // encoded; decoded only when looked up
        bool seen = false;
        // As read from the file, checked when the entry is looked up; none for an entry of this run,
        // which is summed when saved.
        std::optional<std::uint32_t> sum;
        std::uint32_t key_sum = 0;  // of the key as the file kept it
    };
    // Whether the entry's bytes still give the sum it was read with.
    static bool intact(const Entry& entry);
    text::TextMap<Entry> entries_;
    bool dirty_ = false;
};

// One test file's non-deep pre-scan as `prescan_with_cache` gives it.
struct ScannedFile {
    std::optional<files::FileStamp> stamp;  // taken before the file was read; none when it cannot be examined
    PrescanResult result;
    std::optional<bool> compiles;
    // The stamp tells apart every edit made after it was taken (files::stamp_settled), so what is
    // read of the file now may be kept under it.
    bool settled = false;
    std::uint64_t micros = 0;  // the time spent on this file (a look-up or a parse)
};

// Whether `prescan_with_cache` must know if CPython compiles each file with tests.
enum class CompileVerdict { IfKnown, Needed };

// The non-deep pre-scan of every file, in the files' order: from the cache when the file's stamp
// is unchanged, otherwise read and parsed (on the parser's threads) as `prescan_with_ast` does,
// and the new verdict kept in the cache. A file whose stamp cannot be taken is parsed and not kept.
// With `PrescanDetail::Verdict` the results taken from the cache carry no tests (those parsed
// afresh do). A `hook` sees CPython's tree of every file parsed afresh, on the parsing thread
// (python_ast::parse_file); `hook_cost` is its work over the parse's own, which sizes the pool.
std::vector<ScannedFile> prescan_with_cache(std::span<const std::string> files, PrescanCache& cache,
                                            CompileVerdict verdict = CompileVerdict::IfKnown,
                                            PrescanDetail detail = PrescanDetail::Full,
                                            const python_ast::TreeHook* hook = nullptr, unsigned hook_cost = 1);

// `prescan_fixture_module` of every fixture home, in the homes' order, from the cache when the
// home's stamp is unchanged; otherwise parsed (on the parser's threads) and kept as above.
std::vector<PrescanFixtureResult> prescan_homes_with_cache(std::span<const std::string> homes, PrescanCache& cache);

}  // namespace vornale::discovery
