#include "discovery/prescan_cache.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/cli/mod.hpp"
#include "core/files/cache_dir.hpp"
#include "core/files/checksum.hpp"
#include "core/files/read_regular.hpp"
#include "core/files/write_whole.hpp"
#include "core/json/tape.hpp"
#include "core/log.hpp"
#include "core/threads/pieces.hpp"
#include "discovery/parser_threads.hpp"
#include "discovery/prescan_imports.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::discovery {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "_vornale::discovery::prescan_cache";

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The file: kMagic, the index's length (8 bytes, little-endian), the index, then the verdicts one
// after another. The index is a MessagePack document, [key(), [[path, size, mtime_ns, ctime_ns,
// compiles, offset, length, sum], ...]], offsets counted from the first verdict; each verdict is a
// MessagePack document of its own. So loading reads only the index, a run decodes only the
// verdicts it looks up, and saving writes back the others as they were read. The sum is the
// checksum of the row's path (as kept), stamp, compile verdict and verdict bytes (`entry_sum`),
// checked when the entry is looked up: a damaged entry is a miss, never a verdict it did not reach.
constexpr std::string_view kMagic = "vornale-prescan4";
constexpr std::size_t kRowFields = 8;
constexpr std::size_t kLengthBytes = 8;

void append_length(std::string& out, std::uint64_t n) {
    for (std::size_t i = 0; i < kLengthBytes; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

std::uint64_t read_length(std::string_view bytes) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return n;
}

// The checksum of a key as the file keeps it, which the rest of its entry's sum continues.
std::uint32_t key_sum(std::string_view stored) { return files::checksum(std::string_view("\0", 1), files::checksum(stored)); }

std::uint32_t entry_sum(std::uint32_t key_sum, const files::FileStamp& stamp, std::optional<bool> compiles,
                        const std::vector<std::uint8_t>& verdict) {
    std::array<char, 25> fixed{};
    const std::uint64_t numbers[] = {stamp.size, stamp.mtime_ns, stamp.ctime_ns};
    for (std::size_t n = 0; n < 3; ++n)
        for (std::size_t i = 0; i < 8; ++i) fixed[n * 8 + i] = static_cast<char>((numbers[n] >> (8 * i)) & 0xff);
    fixed[24] = static_cast<char>(!compiles ? 0 : *compiles ? 2 : 1);
    const std::uint32_t running = files::checksum(std::string_view(fixed.data(), fixed.size()), key_sum);
    return files::checksum(std::string_view(reinterpret_cast<const char*>(verdict.data()), verdict.size()), running);
}

enum Verdict : std::uint64_t {
    kNoTests = 0,
    kUnparsable = 1,
    kTests = 2,
    kHomeDeclarations = 3,
    kHomeNone = 4,
    kHelper = 5,
};

// A fixture home's entry, and an imported module's, is kept under its path behind a prefix; no path
// of a test file (an absolute path) starts with either.
constexpr std::string_view kHomePrefix = "home:";
constexpr std::string_view kHelperPrefix = "helper:";

std::string prefixed_key(std::string_view prefix, std::string_view path) {
    std::string key(prefix);
    key += path;
    return key;
}

std::string home_key(std::string_view path) { return prefixed_key(kHomePrefix, path); }
std::string helper_key(std::string_view path) { return prefixed_key(kHelperPrefix, path); }

// The kind prefix an entry's key starts with; empty for a test file's.
std::string_view prefix_of(std::string_view key) {
    for (std::string_view prefix : {kHomePrefix, kHelperPrefix})
        if (key.starts_with(prefix)) return prefix;
    return {};
}

// The file an entry's key names.
std::string_view file_of(std::string_view key) { return key.substr(prefix_of(key).size()); }

// Paths under the root directory are kept relative to it in the file, behind this prefix, so the
// cache still names its files when the project and its cache move together (a CI cache restored at
// another checkout path). `root` is the root directory with its final separator; empty: as they are.
constexpr std::string_view kRootedPrefix = "./";

std::string stored_key(std::string_view key, std::string_view root) {
    const std::string_view kind = prefix_of(key);
    std::string_view path = key.substr(kind.size());
    if (root.empty() || !path.starts_with(root)) return std::string(key);
    path.remove_prefix(root.size());
    return std::string(kind).append(kRootedPrefix).append(path);
}

std::string loaded_key(std::string key, std::string_view root) {
    const std::size_t at = prefix_of(key).size();
    if (!root.empty() && std::string_view(key).substr(at).starts_with(kRootedPrefix))
        key.replace(at, kRootedPrefix.size(), root);
    return key;
}

std::string key_root(const std::string& rootdir) {
    std::string root = rootdir;
    if (!root.empty() && root.back() != '/') root.push_back('/');
    return root;
}

enum TestsFlag : std::uint64_t {
    kDynamic = 1,
    kDefinesFixtures = 2,
    kModuleMarksExact = 4,
    kItemsFromText = 8,
    kNoTestsInSight = 16,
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
    return json::array({item.name, std::move(cls), item.line, item.weight, item.fixture_sleep_ms, flags,
                        std::move(markers), text_list(item.parametrize_names), text_list(item.fixture_params)});
}

std::vector<std::uint8_t> encode_verdict(const PrescanResult& result) {
    json doc;
    if (const auto* tests = std::get_if<prescan_result::Tests>(&result)) {
        json items = json::array();
        for (const auto& item : tests->items) items.push_back(encode_item(item));
        std::uint64_t flags = flag(tests->dynamic, kDynamic) | flag(tests->defines_fixtures, kDefinesFixtures) |
                              flag(tests->module_marks_exact, kModuleMarksExact) |
                              flag(tests->items_from_text, kItemsFromText) |
                              flag(tests->no_tests_in_sight, kNoTestsInSight);
        // The imports as one text, so that a look-up of the verdict alone still reads them.
        std::string imports;
        for (const auto& entry : tests->imports) imports.append(entry).push_back('\n');
        doc = json::array({kTests, flags, std::move(imports), text_list(tests->module_marks), std::move(items)});
    } else if (std::holds_alternative<prescan_result::NoTests>(result)) {
        doc = json::array({kNoTests});
    } else {
        doc = json::array({kUnparsable});
    }
    return json::to_msgpack(doc);
}

// Reading back: every shape is checked, and any surprise makes the entry a miss.
void read_texts(json_tape::Cursor& in, std::vector<std::string>& out) {
    const std::size_t n = in.array();
    out.reserve(n);
    for (std::size_t i = 0; i < n && in.ok(); ++i) out.push_back(in.text());
}

void read_item(json_tape::Cursor& in, PrescanItem& item) {
    if (in.array() != 9) return in.fail();
    item.name = in.text();
    if (!in.null()) item.class_name = in.text();
    const std::uint64_t line = in.number();
    if (line > UINT32_MAX) return in.fail();
    item.line = static_cast<std::uint32_t>(line);
    item.weight = in.real();
    item.fixture_sleep_ms = in.real();
    const std::uint64_t flags = in.number();
    item.is_async = flags & kAsync;
    item.is_method = flags & kMethod;
    item.unread_decorators = flags & kUnreadDecorators;
    item.parametrized = flags & kParametrized;
    item.literal_cases = flags & kLiteralCases;
    item.marks_open = flags & kMarksOpen;
    const std::size_t markers = in.array();
    if (markers % 2 != 0) return in.fail();
    item.markers.reserve(markers / 2);
    for (std::size_t i = 0; i < markers && in.ok(); i += 2) {
        PrescanMarker& m = item.markers.emplace_back();
        m.name = in.text();
        m.non_literal_args = in.boolean();
    }
    read_texts(in, item.parametrize_names);
    read_texts(in, item.fixture_params);
}

// The values of one verdict; each thread reuses its own list.
std::vector<json_tape::Value>& scratch_values() {
    thread_local std::vector<json_tape::Value> values;
    return values;
}

// A verdict without its tests stops after the module's flags and imports.
constexpr std::size_t kVerdictValues = 4;

std::optional<PrescanResult> decode_verdict(const std::vector<std::uint8_t>& bytes, PrescanDetail detail) {
    auto& values = scratch_values();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!json_tape::read_msgpack(text, values, detail == PrescanDetail::Verdict ? kVerdictValues : 0))
        return std::nullopt;
    json_tape::Cursor in(values);
    const std::size_t size = in.array();
    const std::uint64_t kind = in.number();
    if (!in.ok()) return std::nullopt;
    if (kind == kNoTests && size == 1 && in.at_end()) return prescan_result::NoTests{};
    if (kind == kUnparsable && size == 1 && in.at_end()) return prescan_result::Unparsable{};
    if (kind != kTests || size != 5) return std::nullopt;
    prescan_result::Tests tests;
    const std::uint64_t flags = in.number();
    tests.dynamic = flags & kDynamic;
    tests.defines_fixtures = flags & kDefinesFixtures;
    tests.module_marks_exact = flags & kModuleMarksExact;
    tests.items_from_text = flags & kItemsFromText;
    tests.no_tests_in_sight = flags & kNoTestsInSight;
    const std::string imports = in.text();
    for (std::size_t start = 0, end; (end = imports.find('\n', start)) != std::string::npos; start = end + 1)
        tests.imports.push_back(imports.substr(start, end - start));
    if (detail == PrescanDetail::Verdict) {
        if (!in.ok() || !in.at_end()) return std::nullopt;
        return tests;
    }
    read_texts(in, tests.module_marks);
    const std::size_t items = in.array();
    tests.items.resize(items);
    for (std::size_t i = 0; i < items && in.ok(); ++i) read_item(in, tests.items[i]);
    if (!in.ok() || !in.at_end()) return std::nullopt;
    return tests;
}

std::vector<std::uint8_t> encode_home(const PrescanFixtureResult& result) {
    json doc;
    if (const auto* found = std::get_if<prescan_fixture_result::Declarations>(&result)) {
        json list = json::array();
        for (const auto& d : found->declarations) list.push_back(json::array({d.name, d.lifetime, d.line, d.is_async}));
        doc = json::array({kHomeDeclarations, std::move(list)});
    } else {
        const auto& none = std::get<prescan_fixture_result::NoDeclarations>(result);
        doc = json::array({kHomeNone, none.has_decorated_def});
    }
    return json::to_msgpack(doc);
}

std::optional<PrescanFixtureResult> decode_home(const std::vector<std::uint8_t>& bytes) {
    auto& values = scratch_values();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!json_tape::read_msgpack(text, values)) return std::nullopt;
    json_tape::Cursor in(values);
    const std::size_t size = in.array();
    const std::uint64_t kind = in.number();
    if (!in.ok() || size != 2) return std::nullopt;
    if (kind == kHomeNone) {
        prescan_fixture_result::NoDeclarations none{in.boolean()};
        if (!in.ok() || !in.at_end()) return std::nullopt;
        return none;
    }
    if (kind != kHomeDeclarations) return std::nullopt;
    prescan_fixture_result::Declarations found;
    const std::size_t n = in.array();
    for (std::size_t i = 0; i < n && in.ok(); ++i) {
        if (in.array() != 4) return std::nullopt;
        PrescanDeclaration& d = found.declarations.emplace_back();
        d.name = in.text();
        d.lifetime = in.text();
        const std::uint64_t line = in.number();
        if (line > UINT32_MAX) return std::nullopt;
        d.line = static_cast<std::uint32_t>(line);
        d.is_async = in.boolean();
    }
    // A home with declarations has at least one.
    if (!in.ok() || !in.at_end() || found.declarations.empty()) return std::nullopt;
    return found;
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

std::optional<PrescanCache> PrescanCache::parse(std::string_view bytes, const std::string& rootdir) {
    const std::string root = key_root(rootdir);
    if (!bytes.starts_with(kMagic) || bytes.size() < kMagic.size() + kLengthBytes) return std::nullopt;
    bytes.remove_prefix(kMagic.size());
    const std::uint64_t index_length = read_length(bytes);
    bytes.remove_prefix(kLengthBytes);
    if (index_length > bytes.size()) return std::nullopt;
    const std::string_view verdicts = bytes.substr(index_length);
    std::vector<json_tape::Value> values;
    if (!json_tape::read_msgpack(bytes.substr(0, index_length), values)) return std::nullopt;
    json_tape::Cursor in(values);
    if (in.array() != 2 || in.text() != key()) return std::nullopt;
    const std::size_t rows = in.array();
    PrescanCache cache;
    cache.entries_.reserve(rows);
    for (std::size_t i = 0; i < rows && in.ok(); ++i) {
        if (in.array() != kRowFields) return std::nullopt;
        std::string stored = in.text();
        Entry entry;
        entry.key_sum = key_sum(stored);
        std::string path = loaded_key(std::move(stored), root);
        entry.stamp.size = in.number();
        entry.stamp.mtime_ns = in.number();
        entry.stamp.ctime_ns = in.number();
        if (!in.null()) entry.compiles = in.boolean();
        const std::uint64_t offset = in.number();
        const std::uint64_t length = in.number();
        if (offset > verdicts.size() || length > verdicts.size() - offset) return std::nullopt;
        entry.verdict.assign(verdicts.begin() + static_cast<std::ptrdiff_t>(offset),
                             verdicts.begin() + static_cast<std::ptrdiff_t>(offset + length));
        const std::uint64_t sum = in.number();
        if (sum > UINT32_MAX) return std::nullopt;
        entry.sum = static_cast<std::uint32_t>(sum);
        cache.entries_.insert_or_assign(std::move(path), std::move(entry));
    }
    if (!in.ok() || !in.at_end()) return std::nullopt;
    return cache;
}

PrescanCache PrescanCache::load(const std::string& rootdir) {
    const auto start = Clock::now();
    auto bytes = files::read_regular_file(file_path(rootdir));
    if (!bytes) return {};
    auto parsed = parse(*bytes, rootdir);
    log::debug(kTarget, "prescan cache loaded",
               {{"entries", std::to_string(parsed ? parsed->size() : 0)},
                {"bytes", std::to_string(bytes->size())},
                {"elapsed_ms", fmt::format("{:.3f}", millis_since(start))}});
    return parsed ? std::move(*parsed) : PrescanCache{};
}

std::string PrescanCache::render(const std::string& rootdir) const {
    const std::string root = key_root(rootdir);
    // Sorted by path, so that the same entries always give the same bytes.
    std::vector<const std::pair<const std::string, Entry>*> rows;
    rows.reserve(entries_.size());
    for (const auto& kv : entries_) rows.push_back(&kv);
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    json list = json::array();
    std::uint64_t offset = 0;
    for (const auto* kv : rows) {
        const Entry& e = kv->second;
        json compiles = e.compiles ? json(*e.compiles) : json(nullptr);
        std::string stored = stored_key(kv->first, root);
        // A kept entry goes back with the sum it came with, checked or not: summing its bytes afresh
        // would vouch for damage no look-up has met yet.
        const std::uint32_t sum = e.sum ? *e.sum : entry_sum(key_sum(stored), e.stamp, e.compiles, e.verdict);
        list.push_back(json::array({std::move(stored), e.stamp.size, e.stamp.mtime_ns, e.stamp.ctime_ns, std::move(compiles),
                                    offset, e.verdict.size(), sum}));
        offset += e.verdict.size();
    }
    std::string index;
    json::to_msgpack(json::array({key(), std::move(list)}), index);
    std::string out(kMagic);
    append_length(out, index.size());
    out.reserve(out.size() + index.size() + offset);
    out += index;
    for (const auto* kv : rows) out.append(kv->second.verdict.begin(), kv->second.verdict.end());
    return out;
}

void PrescanCache::save(const std::string& rootdir) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        struct stat st {};
        if (it->second.seen || ::stat(std::string(file_of(it->first)).c_str(), &st) == 0) {
            ++it;
            continue;
        }
        it = entries_.erase(it);
        dirty_ = true;
    }
    if (!dirty_) return;
    const auto start = Clock::now();
    if (!files::make_cache_dir(rootdir)) return;
    if (files::write_whole_file(file_path(rootdir), render(rootdir))) dirty_ = false;
    log::debug(kTarget, "prescan cache saved",
               {{"entries", std::to_string(entries_.size())}, {"elapsed_ms", fmt::format("{:.3f}", millis_since(start))}});
}

std::optional<CachedPrescan> PrescanCache::find(std::string_view path, const files::FileStamp& stamp,
                                               PrescanDetail detail) const {
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != stamp || !intact(it->second)) return std::nullopt;
    auto result = decode_verdict(it->second.verdict, detail);
    if (!result) return std::nullopt;
    return CachedPrescan{std::move(*result), it->second.compiles};
}

PrescanCache::Encoded PrescanCache::encode(const PrescanResult& result) { return {encode_verdict(result)}; }

void PrescanCache::store(const std::string& path, const files::FileStamp& stamp, Encoded verdict,
                         std::optional<bool> compiles) {
    Entry entry{stamp, compiles, std::move(verdict.bytes), true, std::nullopt, 0};
    entries_.insert_or_assign(path, std::move(entry));
    dirty_ = true;
}

std::vector<std::uint8_t> encode_helper(const HelperReading& reading) {
    return json::to_msgpack(json::array({kHelper, reading.own_static, reading.imports}));
}

std::optional<HelperReading> decode_helper(const std::vector<std::uint8_t>& bytes) {
    auto& values = scratch_values();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!json_tape::read_msgpack(text, values)) return std::nullopt;
    json_tape::Cursor in(values);
    const std::size_t size = in.array();
    const std::uint64_t kind = in.number();
    if (!in.ok() || size != 3 || kind != kHelper) return std::nullopt;
    HelperReading reading;
    reading.own_static = in.boolean();
    const std::size_t n = in.array();
    for (std::size_t i = 0; i < n && in.ok(); ++i) reading.imports.push_back(in.text());
    if (!in.ok() || !in.at_end()) return std::nullopt;
    return reading;
}

void PrescanCache::store_compiles(std::string_view path, const files::FileStamp& stamp, bool compiles) {
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != stamp || it->second.compiles == compiles) return;
    // The entry is summed afresh with its new verdict: only once its old sum is found good.
    if (!intact(it->second)) {
        entries_.erase(it);
    } else {
        it->second.compiles = compiles;
        it->second.sum.reset();
    }
    dirty_ = true;
}

bool PrescanCache::intact(const Entry& entry) {
    return !entry.sum || *entry.sum == entry_sum(entry.key_sum, entry.stamp, entry.compiles, entry.verdict);
}

void PrescanCache::mark_seen(std::string_view path) {
    if (auto it = entries_.find(path); it != entries_.end()) it->second.seen = true;
}

std::optional<PrescanFixtureResult> PrescanCache::find_home(std::string_view path, const files::FileStamp& stamp) const {
    auto it = entries_.find(home_key(path));
    if (it == entries_.end() || it->second.stamp != stamp || !intact(it->second)) return std::nullopt;
    return decode_home(it->second.verdict);
}

void PrescanCache::store_home(std::string_view path, const files::FileStamp& stamp, const PrescanFixtureResult& result) {
    if (std::holds_alternative<prescan_fixture_result::Failed>(result)) return;
    entries_.insert_or_assign(home_key(path), Entry{stamp, std::nullopt, encode_home(result), true, std::nullopt, 0});
    dirty_ = true;
}

void PrescanCache::mark_home_seen(std::string_view path) { mark_seen(home_key(path)); }

std::optional<HelperReading> PrescanCache::find_helper(std::string_view path, const files::FileStamp& stamp) const {
    auto it = entries_.find(helper_key(path));
    if (it == entries_.end() || it->second.stamp != stamp || !intact(it->second)) return std::nullopt;
    return decode_helper(it->second.verdict);
}

void PrescanCache::store_helper(std::string_view path, const files::FileStamp& stamp, const HelperReading& reading) {
    entries_.insert_or_assign(helper_key(path), Entry{stamp, std::nullopt, encode_helper(reading), true, std::nullopt, 0});
    dirty_ = true;
}

void PrescanCache::mark_helper_seen(std::string_view path) { mark_seen(helper_key(path)); }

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
    // Checked before the verdict was left open, as for a file without tests.
    if (const auto* tests = std::get_if<prescan_result::Tests>(&result); tests && tests->no_tests_in_sight) return true;
    return std::nullopt;
}

}  // namespace

std::vector<ScannedFile> prescan_with_cache(std::span<const std::string> files, PrescanCache& cache,
                                            CompileVerdict verdict, PrescanDetail detail,
                                            const python_ast::TreeHook* hook, unsigned hook_cost) {
    const auto started = Clock::now();
    std::vector<ScannedFile> out(files.size());
    std::vector<char> found(files.size(), 0);
    // Stamps first, each before its file is read; a look-up decodes the kept verdict, which for
    // many files is worth spreading over the cores.
    auto look_up = [&](std::size_t i) {
        const auto start = Clock::now();
        ScannedFile& f = out[i];
        f.stamp = files::file_stamp(files[i]);
        if (f.stamp) {
            if (auto cached = cache.find(files[i], *f.stamp, detail)) {
                f.result = std::move(cached->result);
                f.compiles = cached->compiles;
                f.settled = true;  // it was when it was kept, and the clock only moves on
                found[i] = 1;
            }
        }
        f.micros = micros_since(start);
    };
    threads::for_each_index(files.size(), 64, look_up);
    // Read after every stamp and before any file: a stamp older than this tick tells apart any
    // edit made while or after the file is read.
    const std::uint64_t clock = files::stamp_clock_ns();
    for (ScannedFile& f : out)
        if (f.stamp && !f.settled) f.settled = files::stamp_settled(*f.stamp, clock);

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
    // A refusal may come from a failed read rather than from CPython, so only what was read and
    // understood is kept: an unparsable file is scanned again, and so is one that did not compile.
    auto keeps = [&](const ScannedFile& f) {
        return f.settled && !std::holds_alternative<prescan_result::Unparsable>(f.result);
    };
    std::vector<std::optional<PrescanCache::Encoded>> encoded(files.size());
    if (hook != nullptr && *hook) bytes *= std::max(1u, hook_cost);
    parser_threads::for_each(todo.size(), bytes, [&](std::size_t k) {
        const std::size_t i = todo[k];
        const auto start = Clock::now();
        ScannedFile& f = out[i];
        bool refused = false;
        if (!found[i] && verdict == CompileVerdict::Needed) {
            // One read and one compile give both verdicts for a file CPython accepts.
            if (auto parsed = python_ast::parse_file(files[i], python_ast::Check::Compile, hook)) {
                f.result = prescan_parsed(files[i], std::move(*parsed), false, true);
                f.compiles = true;
            } else {
                refused = true;
            }
        }
        if (!found[i] && !f.compiles) {
            f.result = prescan_with_ast(files[i], false, hook);
            f.compiles = refused && has_tests(f.result) ? std::optional<bool>(false) : compiles_of(f.result);
        }
        if (verdict == CompileVerdict::Needed && has_tests(f.result) && !f.compiles)
            f.compiles = python_ast::compiles(files[i]);
        if (!found[i] && keeps(f)) encoded[i] = PrescanCache::encode(f.result);
        f.micros += micros_since(start);
    });

    for (std::size_t i : todo) {
        const ScannedFile& f = out[i];
        if (!keeps(f)) continue;
        std::optional<bool> kept = f.compiles == true ? f.compiles : std::nullopt;
        if (encoded[i]) {
            cache.store(files[i], *f.stamp, std::move(*encoded[i]), kept);
        } else if (kept) {
            cache.store_compiles(files[i], *f.stamp, true);
        }
    }
    for (const std::string& path : files) cache.mark_seen(path);
    // What a file imports changes without its stamp: settled afresh, never kept. What the modules it
    // imports hold of their own is kept under their stamps.
    ImportSettler settler(&cache);
    for (std::size_t i = 0; i < files.size(); ++i) settler.settle(files[i], out[i].result);
    log::debug(kTarget, "prescan cache consulted",
               {{"files", std::to_string(files.size())},
                {"scanned", std::to_string(todo.size())},
                {"elapsed_ms", fmt::format("{:.3f}", millis_since(started))}});
    return out;
}

std::vector<PrescanFixtureResult> prescan_homes_with_cache(std::span<const std::string> homes, PrescanCache& cache) {
    std::vector<PrescanFixtureResult> out(homes.size(), prescan_fixture_result::Failed{});
    std::vector<std::optional<files::FileStamp>> stamps(homes.size());
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < homes.size(); ++i) {
        stamps[i] = files::file_stamp(homes[i]);
        auto kept = stamps[i] ? cache.find_home(homes[i], *stamps[i]) : std::nullopt;
        if (kept) {
            out[i] = std::move(*kept);
        } else {
            todo.push_back(i);
        }
        cache.mark_home_seen(homes[i]);
    }
    if (todo.empty()) return out;
    // Read after every stamp and before any file, as for the test files.
    const std::uint64_t clock = files::stamp_clock_ns();
    std::vector<std::string> paths;
    for (std::size_t i : todo) paths.push_back(homes[i]);
    parser_threads::for_each(todo.size(), parser_threads::file_bytes(paths),
                             [&](std::size_t k) { out[todo[k]] = prescan_fixture_module(homes[todo[k]]); });
    for (std::size_t i : todo)
        if (stamps[i] && files::stamp_settled(*stamps[i], clock)) cache.store_home(homes[i], *stamps[i], out[i]);
    return out;
}

}  // namespace vornale::discovery
