#include "execution/cache.hpp"

#include "core/files/read_regular.hpp"
#include "execution/collector_stamp.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornale::execution {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// The ten texts the file may hold as a last outcome.
std::optional<OutcomeKind> kind_from_text(const std::string& text) {
    for (int i = 0; i <= static_cast<int>(OutcomeKind::Unknown); ++i) {
        auto kind = static_cast<OutcomeKind>(i);
        if (to_text(kind) == text) return kind;
    }
    return std::nullopt;
}

template <class T>
bool read_unsigned(const J& value, T& out) {
    if (!value.is_number_unsigned()) return false;
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

std::optional<CacheEntry> read_entry(const J& value) {
    if (!value.is_object()) return std::nullopt;
    CacheEntry entry;
    auto d = value.find("duration_ms");
    auto a = value.find("age");
    if (d == value.end() || a == value.end()) return std::nullopt;
    if (!d->is_number()) return std::nullopt;
    entry.duration_ms = d->get<double>();
    if (!read_unsigned(*a, entry.age)) return std::nullopt;
    if (auto o = value.find("last_outcome"); o != value.end() && !o->is_null()) {
        if (!o->is_string()) return std::nullopt;
        auto kind = kind_from_text(o->get_ref<const std::string&>());
        if (!kind) return std::nullopt;
        entry.last_outcome = kind;
    }
    if (auto f = value.find("flaky_count"); f != value.end()) {
        if (!read_unsigned(*f, entry.flaky_count)) return std::nullopt;
    }
    return entry;
}

std::optional<ModuleCacheEntry> read_module(const J& value) {
    if (!value.is_object()) return std::nullopt;
    auto m = value.find("mtime_secs");
    auto i = value.find("items");
    if (m == value.end() || i == value.end()) return std::nullopt;
    ModuleCacheEntry entry;
    if (!read_unsigned(*m, entry.mtime_secs)) return std::nullopt;
    auto items = items_from_json(*i);
    if (!items) return std::nullopt;
    entry.items = std::move(*items);
    return entry;
}

// What the parse callback reads of the "timings" map as it goes: each record is converted and then
// dropped from the document. An ordered object finds a key by searching from its front and rescans
// its members after every finished record, so keeping thousands of records in it costs time
// quadratic in the number of tests.
struct StreamedTimings {
    TextMap<CacheEntry> entries;
    bool invalid = false;
};

// Parses the text, refusing a key repeated inside one record. The two top-level maps may repeat
// keys (the later value stands, which is what the DOM builder does). The records of "timings" go
// to `timings`; what the document keeps of that map are only members that are not objects.
std::optional<J> parse_document(std::string_view text, StreamedTimings& timings) {
    struct Level {
        std::vector<std::string> keys;
        bool is_map = false;
        bool is_timings = false;
        std::string last_key;
    };
    std::vector<Level> stack;
    bool duplicate = false;
    auto callback = [&](int /*depth*/, J::parse_event_t event, J& parsed) {
        switch (event) {
            case J::parse_event_t::object_start: {
                Level level;
                level.is_map = stack.size() == 1 && (stack.back().last_key == "timings" || stack.back().last_key == "modules");
                level.is_timings = stack.size() == 1 && stack.back().last_key == "timings";
                stack.push_back(std::move(level));
                break;
            }
            case J::parse_event_t::array_start: stack.push_back(Level{{}, true, false, {}}); break;
            case J::parse_event_t::object_end: {
                bool record = stack.size() == 3 && stack[1].is_timings;
                if (!stack.empty()) stack.pop_back();
                if (record) {
                    if (auto entry = read_entry(parsed)) timings.entries[stack.back().last_key] = *entry;
                    else timings.invalid = true;
                    return false;
                }
                break;
            }
            case J::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case J::parse_event_t::key: {
                auto& level = stack.back();
                auto key = parsed.get<std::string>();
                if (!level.is_map) {
                    if (std::find(level.keys.begin(), level.keys.end(), key) != level.keys.end()) duplicate = true;
                    level.keys.push_back(key);
                }
                level.last_key = std::move(key);
                break;
            }
            default: break;
        }
        return true;
    };
    J doc = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate) return std::nullopt;
    return doc;
}

// A cache file that is not a regular file (a FIFO, a device) or is endless reads as missing: the
// run rebuilds the cache instead of waiting on it.
std::string read_file(const std::string& path, bool& ok) {
    auto text = files::read_regular_file(path);
    ok = text.has_value();
    return ok ? std::move(*text) : std::string();
}

// The stamp is tiny and advisory: written whole like the cache, and a failure only means the
// next run collects afresh.
void write_stamp(const fs::path& dir, const std::string& path) {
    std::error_code ec;
    fs::path temp = dir / ("collector.tmp" + std::to_string(::getpid()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << collector_stamp();
        if (!out.flush()) {
            out.close();
            fs::remove(temp, ec);
            return;
        }
    }
    fs::rename(temp, path, ec);
    if (ec) fs::remove(temp, ec);
}

template <class Map>
std::vector<typename Map::const_pointer> sorted_entries(const Map& map) {
    std::vector<typename Map::const_pointer> out;
    out.reserve(map.size());
    for (const auto& kv : map) out.push_back(&kv);
    // Plain byte order, as memcmp compares: "test_10" before "test_2", upper case first.
    std::sort(out.begin(), out.end(), [](auto a, auto b) { return a->first < b->first; });
    return out;
}

// Appends a member whose key is known not to be in the object yet (the entries come from a map, so
// their keys are distinct). Indexing an ordered object searches it from the front, which makes a
// cache of n tests cost n^2 / 2 key comparisons to build.
void append_member(J& object, const std::string& key, J value) {
    auto& members = object.get_ref<J::object_t&>();
    members.J::object_t::Container::emplace_back(key, std::move(value));
}

}  // namespace

std::string TestCache::file_path(const std::string& rootdir) {
    return (fs::path(rootdir) / ".vornale_cache" / "timings.json").string();
}

std::optional<TestCache> TestCache::parse(std::string_view text) {
    StreamedTimings streamed;
    auto doc = parse_document(text, streamed);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto version = doc->find("version");
    auto timings = doc->find("timings");
    if (version == doc->end() || timings == doc->end()) return std::nullopt;
    TestCache cache;
    if (!read_unsigned(*version, cache.version_) || cache.version_ != kVersion) return std::nullopt;
    if (!timings->is_object() || streamed.invalid) return std::nullopt;
    cache.timings_ = std::move(streamed.entries);
    for (const auto& [key, value] : timings->items()) {
        auto entry = read_entry(value);
        if (!entry) return std::nullopt;
        cache.timings_[key] = *entry;
    }
    if (auto modules = doc->find("modules"); modules != doc->end()) {
        if (!modules->is_object()) return std::nullopt;
        for (const auto& [key, value] : modules->items()) {
            auto entry = read_module(value);
            if (!entry) return std::nullopt;
            cache.modules_[key] = std::move(*entry);
        }
    }
    return cache;
}

TestCache TestCache::load(const std::string& rootdir) {
    bool ok = false;
    std::string text = read_file(file_path(rootdir), ok);
    if (!ok) return empty();
    auto parsed = parse(text);
    if (!parsed) return empty();
    // Items collected by another build of the collector are not reused.
    bool stamp_ok = false;
    std::string stamp = read_file(collector_stamp_path(rootdir), stamp_ok);
    if (!parsed->modules_.empty() && (!stamp_ok || stamp != collector_stamp())) {
        parsed->modules_.clear();
        parsed->dirty_ = true;
    }
    return std::move(*parsed);
}

std::string TestCache::render() const {
    J doc = J::object();
    doc["version"] = version_;
    J timings = J::object();
    for (auto* kv : sorted_entries(timings_)) {
        J record = J::object();
        write_duration(record["duration_ms"], kv->second.duration_ms);
        record["age"] = kv->second.age;
        to_json(record["last_outcome"], kv->second.last_outcome);
        record["flaky_count"] = kv->second.flaky_count;
        append_member(timings, kv->first, std::move(record));
    }
    doc["timings"] = std::move(timings);
    J modules = J::object();
    for (auto* kv : sorted_entries(modules_)) {
        J record = J::object();
        record["mtime_secs"] = kv->second.mtime_secs;
        J items = J::array();
        for (const auto& item : kv->second.items) {
            J one;
            to_json(one, item);
            items.push_back(std::move(one));
        }
        record["items"] = std::move(items);
        append_member(modules, kv->first, std::move(record));
    }
    doc["modules"] = std::move(modules);
    return doc.dump(2, ' ', false, J::error_handler_t::replace);
}

void TestCache::save(const std::string& rootdir) const {
    if (!dirty_) return;
    std::error_code ec;
    fs::path dir = fs::path(rootdir) / ".vornale_cache";
    fs::create_directories(dir, ec);
    if (ec) return;
    std::string text = render();
    // Written beside the target and renamed over it, so a reader never sees half a file.
    fs::path target = dir / "timings.json";
    fs::path temp = dir / ("timings.json.tmp" + std::to_string(::getpid()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            out.close();
            fs::remove(temp, ec);
            return;
        }
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return;
    }
    write_stamp(dir, collector_stamp_path(rootdir));
}

const CacheEntry* TestCache::entry(std::string_view node_id) const {
    auto it = timings_.find(node_id);
    return it == timings_.end() ? nullptr : &it->second;
}

}  // namespace vornale::execution
