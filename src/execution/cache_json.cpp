/*
 * Reads the timing cache's JSON text event by event into a Document, and writes the maps back as
 * indented JSON. read() hands a Reader to nlohmann's SAX parser; open() and close() keep a stack
 * of levels whose roles decide where a key or value goes. A test's record is gathered field by
 * field and stored when its object ends, while a module's record is replayed into a small tree for
 * read_module to convert. Both kinds use one pending slot in the Reader, refilled when the next
 * record opens. finish() belongs after a successful parse and moves the maps out, so it works
 * once.
 */
#include "execution/cache_json.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/types/item.hpp"
#include "core/types/node_id.hpp"
#include "core/types/outcome.hpp"

namespace vornale::execution::cache_json {

namespace {

using J = nlohmann::ordered_json;

// The ten texts the file may hold as a last outcome.
std::optional<OutcomeKind> kind_from_text(std::string_view text) {
    // Walks the enum by number, so the kinds must stay contiguous from 0 with Unknown last; a kind
    // placed after Unknown would be written but not recognised when read.
    for (int i = 0; i <= static_cast<int>(OutcomeKind::Unknown); ++i) {
        auto kind = static_cast<OutcomeKind>(i);
        if (to_text(kind) == text) return kind;
    }
    return std::nullopt;
}

// Narrows without wrapping: for a 32-bit T, 4294967295 is stored, while 4294967296 is refused and
// leaves `out` as it was.
template <class T>
bool fits(std::uint64_t value, T& out) {
    if (value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
    return true;
}

// Returns nullopt for a missing or mistyped member, and ignores members it does not know. The
// caller stores that refusal instead of stopping the parse.
std::optional<ModuleCacheEntry> read_module(const J& value) {
    if (!value.is_object()) return std::nullopt;
    auto m = value.find("mtime_secs");
    auto i = value.find("items");
    // The library gives whole numbers without a minus sign the unsigned type, so -1 and 1.5 are
    // both refused here.
    if (m == value.end() || i == value.end() || !m->is_number_unsigned()) return std::nullopt;
    ModuleCacheEntry entry;
    if (!fits(m->get<std::uint64_t>(), entry.mtime_secs)) return std::nullopt;
    // An entry without the full stamp (written by an older build) is kept but never reused.
    FileStamp stamp;
    // Counts the stamp fields found. A missing one is tolerated, but one of the wrong type refuses
    // the record.
    int parts = 0;
    for (auto [key, field] : {std::pair{"size", &stamp.size}, std::pair{"mtime_ns", &stamp.mtime_ns},
                              std::pair{"ctime_ns", &stamp.ctime_ns}}) {
        auto f = value.find(key);
        if (f == value.end()) continue;
        if (!f->is_number_unsigned()) return std::nullopt;
        *field = f->get<std::uint64_t>();
        ++parts;
    }
    // With "size" and "mtime_ns" but no "ctime_ns", parts is 2 and the entry gets no stamp, rather
    // than one with a field nobody recorded.
    if (parts == 3) entry.stamp = stamp;
    if (auto f = value.find("fixtures"); f != value.end()) {
        if (!f->is_string()) return std::nullopt;
        entry.fixtures = f->get<std::string>();
    }
    auto items = items_from_json(*i);
    if (!items) return std::nullopt;
    entry.items = std::move(*items);
    return entry;
}

// What an object or array being read stands for.
enum class Role {
    Top,      // the document
    Timings,  // the map of test records
    Modules,  // the map of module records
    Record,   // one test's record
    Module,   // one module's record, and everything inside it
    Other,    // anything else: read, checked for repeated keys, and dropped
};

// One open object or array. A child finds its own name in its parent's last_key, which is how a
// finished record learns the test id or module path it belongs to.
struct Level {
    Role role;
    // Both end callbacks share close(), which needs this to send the matching end event to the
    // module's builder.
    bool is_object;
    bool is_map;  // keys may repeat (the later value stands)
    // Names seen so far in this object, for the repeated-key check; stays empty where is_map is
    // set.
    std::vector<std::string> keys;
    std::string last_key;
};

// The optionals tell a missing field from a zero one: close() refuses a record without duration or
// age, while an absent flaky_count simply reads as 0.
struct PendingRecord {
    std::optional<double> duration_ms;
    std::optional<std::uint32_t> age;
    std::optional<OutcomeKind> last_outcome;
    std::uint32_t flaky_count = 0;
};

// A module record is small and its items have their own reader, so it is built as a document tree
// on its own and converted when it ends.
struct PendingModule {
    // The builder keeps a reference to this tree, so the tree is declared first and the pair must
    // stay at one address; open() creates it in place on the heap.
    J value;
    nlohmann::detail::json_sax_dom_parser<J> builder{value, false};
};

// The events of nlohmann's SAX parser. Any problem stops the parse (a callback answering false).
class Reader {
public:
    using number_integer_t = J::number_integer_t;
    using number_unsigned_t = J::number_unsigned_t;
    using number_float_t = J::number_float_t;
    using string_t = J::string_t;
    using binary_t = J::binary_t;

    // Scalar callbacks pass on the value's kind for the typed checks and a lambda that replays the
    // event into a module's builder. The value itself is parked in a member first, for
    // record_field to pick up.
    bool null() { return scalar([&](auto& b) { return b.null(); }, Value::Null); }
    bool boolean(bool v) { return scalar([&](auto& b) { return b.boolean(v); }, Value::Other); }
    // Negative integers arrive here, so "age": -1 is a plain Number and fails the Unsigned check.
    bool number_integer(number_integer_t v) {
        number_ = static_cast<double>(v);
        return scalar([&](auto& b) { return b.number_integer(v); }, Value::Number);
    }
    // Parked in both forms, since a whole number may be a duration (12 as well as 12.0) or a
    // count.
    bool number_unsigned(number_unsigned_t v) {
        number_ = static_cast<double>(v);
        unsigned_ = v;
        return scalar([&](auto& b) { return b.number_unsigned(v); }, Value::Unsigned);
    }
    bool number_float(number_float_t v, const string_t& s) {
        number_ = v;
        return scalar([&](auto& b) { return b.number_float(v, s); }, Value::Number);
    }
    bool string(string_t& v) {
        // Points at the parser's own string, so it must be used before this callback returns.
        text_ = &v;
        return scalar([&](auto& b) { return b.string(v); }, Value::String);
    }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t elements) { return open(elements, true); }
    bool start_array(std::size_t elements) { return open(elements, false); }

    bool key(string_t& name) {
        Level& level = stack_.back();
        // "age" twice in one test's record stops the parse, but the same test id twice in
        // "timings" passes. Skipping maps also spares keeping a list of every id.
        if (!level.is_map) {
            if (std::find(level.keys.begin(), level.keys.end(), name) != level.keys.end()) return false;
            level.keys.push_back(name);
        }
        if (level.role == Role::Module && module_ && !module_->builder.key(name)) return false;
        level.last_key = name;
        return true;
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // The document once the parse succeeded; nullopt when its top-level members are missing or wrong.
    std::optional<Document> finish() {
        if (!top_seen_ || !version_ || *version_ != TestCache::kVersion || !timings_seen_) return std::nullopt;
        Document doc;
        doc.version = *version_;
        doc.timings = std::move(timings_);
        for (auto& [path, entry] : modules_) {
            // Empty means the last record of this path was refused, and that refuses the whole
            // document; an earlier refusal has already been overwritten.
            if (!entry) return std::nullopt;
            doc.modules.insert_or_assign(path, std::move(*entry));
        }
        return doc;
    }

private:
    enum class Value { Null, Number, Unsigned, String, Other };

    const std::string& parent_key() const { return stack_[stack_.size() - 2].last_key; }

    template <class Forward>
    bool scalar(Forward forward, Value kind) {
        // Routes a value by the innermost open level.
        if (stack_.empty()) return false;  // the document is not an object
        Level& level = stack_.back();
        switch (level.role) {
            case Role::Top:
                if (level.last_key == "version") {
                    std::uint32_t version = 0;
                    if (kind != Value::Unsigned || !fits(unsigned_, version)) return false;
                    version_ = version;
                    return true;
                }
                // Unknown scalar members at the top are ignored, but "timings": null is refused
                // because both maps must be objects.
                return level.last_key != "timings" && level.last_key != "modules";
            case Role::Timings:
            case Role::Modules: return false;  // every record is an object
            case Role::Record: return record_field(level.last_key, kind);
            // open() creates module_ before it pushes the first Module level, so the pointer is
            // set here.
            case Role::Module: return forward(module_->builder);
            case Role::Other: return true;
        }
        return false;
    }

    // Checks and stores one field of the pending test record from the parked value. Unknown names
    // are accepted and dropped.
    bool record_field(const std::string& name, Value kind) {
        if (name == "duration_ms") {
            if (kind != Value::Number && kind != Value::Unsigned) return false;
            record_.duration_ms = number_;
        } else if (name == "age") {
            std::uint32_t age = 0;
            if (kind != Value::Unsigned || !fits(unsigned_, age)) return false;
            record_.age = age;
        } else if (name == "last_outcome") {
            // An explicit null and an absent member both leave the record without an outcome; an
            // unrecognised text refuses the document.
            if (kind == Value::Null) {
                record_.last_outcome.reset();
            } else {
                if (kind != Value::String) return false;
                auto outcome = kind_from_text(*text_);
                if (!outcome) return false;
                record_.last_outcome = outcome;
            }
        } else if (name == "flaky_count") {
            if (kind != Value::Unsigned || !fits(unsigned_, record_.flaky_count)) return false;
        }
        return true;
    }

    // Picks the new level's role from the parent's role and its last key. Whatever no case claims
    // stays Other, so its contents are parsed but not kept.
    bool open(std::size_t elements, bool is_object) {
        if (stack_.empty()) {
            if (!is_object) return false;
            top_seen_ = true;
            stack_.push_back(Level{Role::Top, true, false, {}, {}});
            return true;
        }
        Level& parent = stack_.back();
        Role role = Role::Other;
        // Arrays have no keys of their own, so the repeated-key check is off for them; objects
        // have it on unless they are one of the two large maps.
        bool is_map = !is_object;
        switch (parent.role) {
            case Role::Top:
                if (parent.last_key == "timings" || parent.last_key == "modules") {
                    if (!is_object) return false;
                    role = parent.last_key == "timings" ? Role::Timings : Role::Modules;
                    (role == Role::Timings ? timings_seen_ : modules_seen_) = true;
                    is_map = true;
                } else if (parent.last_key == "version") {
                    return false;
                }
                break;
            case Role::Timings:
                if (!is_object) return false;
                // Starts clean, or a record without flaky_count would inherit the previous test's.
                record_ = PendingRecord{};
                role = Role::Record;
                break;
            case Role::Modules:
                if (!is_object) return false;
                module_ = std::make_unique<PendingModule>();
                role = Role::Module;
                break;
            case Role::Record:
                // These fields hold scalars, so "age": [3] is refused, while an unknown member may
                // hold a nested value.
                if (parent.last_key == "duration_ms" || parent.last_key == "age" || parent.last_key == "last_outcome" ||
                    parent.last_key == "flaky_count")
                    return false;
                break;
            // Everything nested in a module record keeps this role, so its events also reach the
            // builder and its objects are still checked for repeated keys.
            case Role::Module: role = Role::Module; break;
            case Role::Other: break;
        }
        if (role == Role::Module) {
            bool ok = is_object ? module_->builder.start_object(elements) : module_->builder.start_array(elements);
            if (!ok) return false;
        }
        // Growing the stack may move its storage, so `parent` must not be used after this.
        stack_.push_back(Level{role, is_object, is_map, {}, {}});
        return true;
    }

    bool close() {
        // Popped first, so that stack_.back() below is the parent, whose last_key names the record
        // just ended.
        Level level = std::move(stack_.back());
        stack_.pop_back();
        if (level.role == Role::Record) {
            if (!record_.duration_ms || !record_.age) return false;
            CacheEntry entry;
            entry.duration_ms = *record_.duration_ms;
            entry.age = *record_.age;
            entry.last_outcome = record_.last_outcome;
            entry.flaky_count = record_.flaky_count;
            // A repeated test id replaces the earlier record as a whole; fields of the two are not
            // merged.
            timings_.insert_or_assign(stack_.back().last_key, entry);
        } else if (level.role == Role::Module) {
            if (!(level.is_object ? module_->builder.end_object() : module_->builder.end_array())) return false;
            // Nested objects and arrays end here too; the record itself is complete only when its
            // parent is the modules map.
            if (stack_.back().role == Role::Modules) {
                // The record ends. Only the last of a repeated path counts, so its verdict waits.
                modules_.insert_or_assign(stack_.back().last_key, read_module(module_->value));
                module_.reset();
            }
        }
        return true;
    }

    std::vector<Level> stack_;
    bool top_seen_ = false;
    bool timings_seen_ = false;
    bool modules_seen_ = false;
    std::optional<std::uint32_t> version_;
    TextMap<CacheEntry> timings_;
    TextMap<std::optional<ModuleCacheEntry>> modules_;
    PendingRecord record_;
    std::unique_ptr<PendingModule> module_;
    double number_ = 0;
    std::uint64_t unsigned_ = 0;
    const string_t* text_ = nullptr;
};

// Collects pointers rather than copies, so the map must not change while they are in use. Sorting
// makes the text independent of the map's own iteration order.
template <class Map>
std::vector<typename Map::const_pointer> sorted_entries(const Map& map) {
    std::vector<typename Map::const_pointer> out;
    out.reserve(map.size());
    for (const auto& kv : map) out.push_back(&kv);
    // Plain byte order, as memcmp compares: "test_10" before "test_2", upper case first.
    std::sort(out.begin(), out.end(), [](auto a, auto b) { return a->first < b->first; });
    return out;
}

// Writes the members of a map at the document's second level: each key at four spaces, its record
// written by `member`, the map's braces at two.
template <class Map, class Member>
void write_map(std::string& out, nlohmann::detail::serializer<J>& json, const Map& map, Member member) {
    if (map.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (auto* kv : sorted_entries(map)) {
        // The comma goes before each record but the first, so none trails the last. `member`
        // likewise ends without a newline, as the closing brace brings its own.
        if (!first) out += ",\n";
        first = false;
        out += "    ";
        json.dump(J(kv->first), false, false, 0);
        out += ": {\n";
        member(kv->second);
        out += "\n    }";
    }
    out += "\n  }";
}

}  // namespace

std::optional<Document> read(std::string_view text) {
    Reader reader;
    // The parse is strict by default, so text after the closing brace also counts as an error.
    if (!J::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
    return reader.finish();
}

std::string write(std::uint32_t version, const TextMap<CacheEntry>& timings,
                  const TextMap<ModuleCacheEntry>& modules) {
    // Keys, numbers and texts go through the library's own serializer, so every value reads as the
    // library writes it (the shortest round-tripping number; invalid UTF-8 replaced).
    std::string out;
    // A rough size to save regrowing, not a limit: 10 tests and 2 modules reserve 1728 bytes.
    out.reserve(timings.size() * 160 + modules.size() * 64);
    // The adapter appends to `out` itself, so dumped values and plain appends land in the order
    // they are made.
    nlohmann::detail::serializer<J> json(nlohmann::detail::output_adapter<char>(out), ' ',
                                         J::error_handler_t::replace);
    out += "{\n  \"version\": " + std::to_string(version) + ",\n  \"timings\": ";
    write_map(out, json, timings, [&](const CacheEntry& entry) {
        J value;
        write_duration(value, entry.duration_ms);
        out += "      \"duration_ms\": ";
        json.dump(value, false, false, 0);
        out += ",\n      \"age\": " + std::to_string(entry.age) + ",\n      \"last_outcome\": ";
        to_json(value, entry.last_outcome);
        json.dump(value, false, false, 0);
        out += ",\n      \"flaky_count\": " + std::to_string(entry.flaky_count);
    });
    out += ",\n  \"modules\": ";
    write_map(out, json, modules, [&](const ModuleCacheEntry& entry) {
        out += "      \"mtime_secs\": " + std::to_string(entry.mtime_secs) + ",\n";
        // The three stamp fields are written together or not at all, matching read_module, which
        // needs all three.
        if (const auto& stamp = entry.stamp) {
            out += "      \"size\": " + std::to_string(stamp->size) + ",\n      \"mtime_ns\": " +
                   std::to_string(stamp->mtime_ns) + ",\n      \"ctime_ns\": " + std::to_string(stamp->ctime_ns) +
                   ",\n";
        }
        // Left out when empty; read_module treats the absent member as empty.
        if (!entry.fixtures.empty()) {
            J value = entry.fixtures;
            out += "      \"fixtures\": ";
            json.dump(value, false, false, 0);
            out += ",\n";
        }
        out += "      \"items\": ";
        if (entry.items.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        J one;
        for (std::size_t i = 0; i < entry.items.size(); ++i) {
            if (i > 0) out += ",\n";
            out += "        ";
            to_json(one, entry.items[i]);
            // Indents by 2 from a current depth of 8: an item's members sit at 10 spaces and its
            // closing brace at 8, under the opening one.
            json.dump(one, true, false, 2, 8);
        }
        out += "\n      ]";
    });
    out += "\n}";
    return out;
}

}  // namespace vornale::execution::cache_json
