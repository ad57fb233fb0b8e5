#include "discovery/prescan_cache.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>

#include "config/cli/mod.hpp"
#include "core/files/read_regular.hpp"
#include "core/files/write_whole.hpp"
#include "discovery/parser_threads.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::discovery {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The document: [kMagic, key(), [[path, size, mtime_ns, ctime_ns, compiles, verdict], ...]], in
// MessagePack. Each verdict is a MessagePack document of its own inside a binary value, so a run
// decodes only the entries it looks up and writes back the others as they were read.
constexpr std::string_view kMagic = "vornale-prescan-1";

enum Verdict : std::uint64_t { kNoTests = 0, kUnparsable = 1, kTests = 2 };

enum TestsFlag : std::uint64_t {
    kDynamic = 1,
    kDefinesFixtures = 2,
    kModuleMarksExact = 4,
    kItemsFromText = 8,
};

enum ItemFlag : std::uint64_t {
    kAsync = 1,
    kMethod = 2,
    kUnreadDecorators = 4,
    kParametrized = 8,
    kLiteralCases = 16,
    kMarksOpen = 32,
};

std::uint64_t flag(bool on, std::uint64_t bit) { return on ? bit : 0; }

json text_list(const std::vector<std::string>& texts) {
    json out = json::array();
    for (const auto& t : texts) out.push_back(t);
    return out;
}

json encode_item(const PrescanItem& item) {
    json markers = json::array();
    for (const auto& m : item.markers) {
        markers.push_back(m.name);
        markers.push_back(m.non_literal_args);
    }
    json cls = item.class_name ? json(*item.class_name) : json(nullptr);
    std::uint64_t flags = flag(item.is_async, kAsync) | flag(item.is_method, kMethod) |
                          flag(item.unread_decorators, kUnreadDecorators) | flag(item.parametrized, kParametrized) |
                          flag(item.literal_cases, kLiteralCases) | flag(item.marks_open, kMarksOpen);
    return json::array({item.name, std::move(cls), item.line, item.weight, flags, std::move(markers),
                        text_list(item.parametrize_names), text_list(item.fixture_params)});
}

std::vector<std::uint8_t> encode_verdict(const PrescanResult& result) {
    json doc;
    if (const auto* tests = std::get_if<prescan_result::Tests>(&result)) {
        json items = json::array();
        for (const auto& item : tests->items) items.push_back(encode_item(item));
        std::uint64_t flags = flag(tests->dynamic, kDynamic) | flag(tests->defines_fixtures, kDefinesFixtures) |
                              flag(tests->module_marks_exact, kModuleMarksExact) |
                              flag(tests->items_from_text, kItemsFromText);
        doc = json::array({kTests, flags, text_list(tests->module_marks), std::move(items)});
    } else if (std::holds_alternative<prescan_result::NoTests>(result)) {
        doc = json::array({kNoTests});
    } else {
        doc = json::array({kUnparsable});
    }
    return json::to_msgpack(doc);
}

// Reading back: every shape is checked, and any surprise makes the entry a miss.
bool read_text(json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = std::move(value.get_ref<std::string&>());
    return true;
}

bool read_texts(json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    out.reserve(value.size());
    for (json& v : value) {
        if (!read_text(v, out.emplace_back())) return false;
    }
    return true;
}

bool read_unsigned(const json& value, std::uint64_t& out) {
    if (!value.is_number_unsigned()) return false;
    out = value.get<std::uint64_t>();
    return true;
}

bool read_item(json& value, PrescanItem& item) {
    if (!value.is_array() || value.size() != 8) return false;
    std::uint64_t line = 0;
    std::uint64_t flags = 0;
    if (!read_text(value[0], item.name) || !read_unsigned(value[2], line) || line > UINT32_MAX ||
        !value[3].is_number() || !read_unsigned(value[4], flags))
        return false;
    if (!value[1].is_null()) {
        if (!read_text(value[1], item.class_name.emplace())) return false;
    }
    item.line = static_cast<std::uint32_t>(line);
    item.weight = value[3].get<double>();
    item.is_async = flags & kAsync;
    item.is_method = flags & kMethod;
    item.unread_decorators = flags & kUnreadDecorators;
    item.parametrized = flags & kParametrized;
    item.literal_cases = flags & kLiteralCases;
    item.marks_open = flags & kMarksOpen;
    json& markers = value[5];
    if (!markers.is_array() || markers.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < markers.size(); i += 2) {
        PrescanMarker& m = item.markers.emplace_back();
        if (!read_text(markers[i], m.name) || !markers[i + 1].is_boolean()) return false;
        m.non_literal_args = markers[i + 1].get<bool>();
    }
    return read_texts(value[6], item.parametrize_names) && read_texts(value[7], item.fixture_params);
}

std::optional<PrescanResult> decode_verdict(const std::vector<std::uint8_t>& bytes) {
    json doc = json::from_msgpack(bytes.begin(), bytes.end(), true, false);
    std::uint64_t kind = 0;
    if (!doc.is_array() || doc.empty() || !read_unsigned(doc[0], kind)) return std::nullopt;
    if (kind == kNoTests && doc.size() == 1) return prescan_result::NoTests{};
    if (kind == kUnparsable && doc.size() == 1) return prescan_result::Unparsable{};
    if (kind != kTests || doc.size() != 4) return std::nullopt;
    prescan_result::Tests tests;
    std::uint64_t flags = 0;
    if (!read_unsigned(doc[1], flags) || !read_texts(doc[2], tests.module_marks) || !doc[3].is_array())
        return std::nullopt;
    tests.dynamic = flags & kDynamic;
    tests.defines_fixtures = flags & kDefinesFixtures;
    tests.module_marks_exact = flags & kModuleMarksExact;
    tests.items_from_text = flags & kItemsFromText;
    tests.items.reserve(doc[3].size());
    for (json& item : doc[3]) {
        if (!read_item(item, tests.items.emplace_back())) return std::nullopt;
    }
    return tests;
}

// This build of the extension: its file's size and modification time, so a rebuilt pre-scan never
// trusts verdicts of the one before, even under the same version number.
std::string build_identity() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&build_identity), &info) == 0 || info.dli_fname == nullptr) return "unknown";
    auto stamp = files::file_stamp(info.dli_fname);
    if (!stamp) return "unknown";
    return fmt::format("{}:{}", stamp->size, stamp->mtime_ns);
}

}  // namespace

const std::string& PrescanCache::key() {
    static const std::string key =
        fmt::format("vornale {} ({}); python {}", config::cli::kVersion, build_identity(), Py_GetVersion());
    return key;
}

std::string PrescanCache::file_path(const std::string& rootdir) {
    return (fs::path(rootdir) / ".vornale_cache" / "prescan").string();
}

std::optional<PrescanCache> PrescanCache::parse(std::string_view bytes) {
    json doc = json::from_msgpack(bytes.begin(), bytes.end(), true, false);
    if (!doc.is_array() || doc.size() != 3 || doc[0] != kMagic || doc[1] != key() || !doc[2].is_array())
        return std::nullopt;
    PrescanCache cache;
    cache.entries_.reserve(doc[2].size());
    for (json& row : doc[2]) {
        if (!row.is_array() || row.size() != 6) return std::nullopt;
        std::string path;
        Entry entry;
        if (!read_text(row[0], path) || !read_unsigned(row[1], entry.stamp.size) ||
            !read_unsigned(row[2], entry.stamp.mtime_ns) || !read_unsigned(row[3], entry.stamp.ctime_ns) ||
            !row[5].is_binary())
            return std::nullopt;
        if (row[4].is_boolean())
            entry.compiles = row[4].get<bool>();
        else if (!row[4].is_null())
            return std::nullopt;
        entry.verdict = std::move(static_cast<std::vector<std::uint8_t>&>(row[5].get_binary()));
        cache.entries_.insert_or_assign(std::move(path), std::move(entry));
    }
    return cache;
}

PrescanCache PrescanCache::load(const std::string& rootdir) {
    auto bytes = files::read_regular_file(file_path(rootdir));
    if (!bytes) return {};
    auto parsed = parse(*bytes);
    return parsed ? std::move(*parsed) : PrescanCache{};
}

std::string PrescanCache::render() const {
    // Sorted by path, so that the same entries always give the same bytes.
    std::vector<const std::pair<const std::string, Entry>*> rows;
    rows.reserve(entries_.size());
    for (const auto& kv : entries_) rows.push_back(&kv);
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    json list = json::array();
    for (const auto* kv : rows) {
        const Entry& e = kv->second;
        json compiles = e.compiles ? json(*e.compiles) : json(nullptr);
        list.push_back(json::array({kv->first, e.stamp.size, e.stamp.mtime_ns, e.stamp.ctime_ns, std::move(compiles),
                                    json::binary(e.verdict)}));
    }
    json doc = json::array({kMagic, key(), std::move(list)});
    std::string out;
    json::to_msgpack(doc, out);
    return out;
}

void PrescanCache::save(const std::string& rootdir) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        struct stat st {};
        if (it->second.seen || ::stat(it->first.c_str(), &st) == 0) {
            ++it;
            continue;
        }
        it = entries_.erase(it);
        dirty_ = true;
    }
    if (!dirty_) return;
    std::error_code ec;
    fs::create_directories(fs::path(rootdir) / ".vornale_cache", ec);
    if (ec) return;
    if (files::write_whole_file(file_path(rootdir), render())) dirty_ = false;
}

std::optional<CachedPrescan> PrescanCache::find(std::string_view path, const files::FileStamp& stamp) const {
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
    auto result = decode_verdict(it->second.verdict);
    if (!result) return std::nullopt;
    return CachedPrescan{std::move(*result), it->second.compiles};
}

void PrescanCache::store(const std::string& path, const files::FileStamp& stamp, const PrescanResult& result,
                         std::optional<bool> compiles) {
    Entry entry{stamp, compiles, encode_verdict(result), true};
    entries_.insert_or_assign(path, std::move(entry));
    dirty_ = true;
}

void PrescanCache::store_compiles(std::string_view path, const files::FileStamp& stamp, bool compiles) {
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != stamp || it->second.compiles == compiles) return;
    it->second.compiles = compiles;
    dirty_ = true;
}

void PrescanCache::mark_seen(std::string_view path) {
    if (auto it = entries_.find(path); it != entries_.end()) it->second.seen = true;
}

namespace {

std::uint64_t micros_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

bool has_tests(const PrescanResult& result) { return std::holds_alternative<prescan_result::Tests>(result); }

// What a fresh scan says about compiling: a file without tests was compiled to be sure of that
// verdict; an unparsable one was refused (or could not be read); one with tests was only parsed.
std::optional<bool> compiles_of(const PrescanResult& result) {
    if (std::holds_alternative<prescan_result::NoTests>(result)) return true;
    if (std::holds_alternative<prescan_result::Unparsable>(result)) return false;
    return std::nullopt;
}

}  // namespace

std::vector<ScannedFile> prescan_with_cache(std::span<const std::string> files, PrescanCache& cache,
                                            CompileVerdict verdict) {
    std::vector<ScannedFile> out(files.size());
    std::vector<char> found(files.size(), 0);
    // Stamps first, each before its file is read; a look-up decodes the kept verdict, which for
    // many files is worth spreading over the cores.
    auto look_up = [&](std::size_t i) {
        const auto start = Clock::now();
        ScannedFile& f = out[i];
        f.stamp = files::file_stamp(files[i]);
        if (f.stamp) {
            if (auto cached = cache.find(files[i], *f.stamp)) {
                f.result = std::move(cached->result);
                f.compiles = cached->compiles;
                found[i] = 1;
            }
        }
        f.micros = micros_since(start);
    };
    if (files.size() >= 64) {
        tbb::parallel_for(std::size_t{0}, files.size(), look_up);
    } else {
        for (std::size_t i = 0; i < files.size(); ++i) look_up(i);
    }
    // Read after every stamp and before any file: a stamp older than this tick tells apart any
    // edit made while or after the file is read.
    const std::uint64_t clock = files::stamp_clock_ns();

    std::vector<std::size_t> todo;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        bool compile_wanted = verdict == CompileVerdict::Needed && has_tests(out[i].result) && !out[i].compiles;
        if (found[i] && !compile_wanted) continue;
        todo.push_back(i);
        if (out[i].stamp) bytes += out[i].stamp->size;
    }
    // Largest files first, so that a big file never starts last and holds up the whole scan.
    std::stable_sort(todo.begin(), todo.end(), [&](std::size_t a, std::size_t b) {
        return (out[a].stamp ? out[a].stamp->size : 0) > (out[b].stamp ? out[b].stamp->size : 0);
    });
    parser_threads::for_each(todo.size(), bytes, [&](std::size_t k) {
        const std::size_t i = todo[k];
        const auto start = Clock::now();
        ScannedFile& f = out[i];
        if (!found[i]) {
            f.result = prescan_with_ast(files[i], false);
            f.compiles = compiles_of(f.result);
        }
        if (verdict == CompileVerdict::Needed && has_tests(f.result) && !f.compiles)
            f.compiles = python_ast::compiles(files[i]);
        f.micros += micros_since(start);
    });

    for (std::size_t i : todo) {
        const ScannedFile& f = out[i];
        if (!f.stamp || !files::stamp_settled(*f.stamp, clock)) continue;
        // A refusal may come from a failed read rather than from CPython, so only what was read
        // and understood is kept: an unparsable file is scanned again, and so is one that did not
        // compile.
        if (std::holds_alternative<prescan_result::Unparsable>(f.result)) continue;
        std::optional<bool> kept = f.compiles == true ? f.compiles : std::nullopt;
        if (found[i]) {
            if (kept) cache.store_compiles(files[i], *f.stamp, true);
        } else {
            cache.store(files[i], *f.stamp, f.result, kept);
        }
    }
    for (const std::string& path : files) cache.mark_seen(path);
    return out;
}

}  // namespace vornale::discovery
