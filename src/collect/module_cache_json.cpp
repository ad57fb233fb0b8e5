/*
 * Converts module cache entries to and from JSON and guards stored text with a checksum. Reading
 * matches fields by name and notes which ones were seen, so required fields are checked once the
 * whole object is read. Node ids are not written; they are rebuilt from the module path on
 * reading. The sealing functions work on raw text: the writer appends a sum tied to the entry's
 * key, and a reader can check it before parsing.
 */
#include "collect/module_cache_json.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/files/checksum.hpp"
#include "core/json/record_read.hpp"

namespace vornale::collect::module_json {

namespace {

using namespace json_record;

// Positions matter in these tables: the index is the case number in the matching switch and the
// bit number in the masks. Here `size`, `mtime_ns` and `ctime_ns` are 2, 3 and 4, hence 0b11100 in
// read. Inserting a name in the middle means renumbering both.
constexpr std::array<std::string_view, 6> kModule{"mtime_secs", "items", "size", "mtime_ns", "ctime_ns", "fixtures"};
constexpr std::array<std::string_view, 9> kItem{"fn_name",  "lineno",       "markers",     "param_id", "param_values",
                                                "is_async", "fixture_deps", "fixref_deps", "arranged"};
constexpr std::array<std::string_view, 2> kArranged{"kind", "value"};

bool arranged(od::value value, ArrangedEntry& entry) {
    auto seen = fields(value, kArranged, [&](std::size_t index, od::value v) {
        if (index == 1) return text_value(v, entry.value);
        std::string_view kind;
        if (v.get_string().get(kind)) return false;
        entry.kind = kind == "Type" ? ArrangedEntry::Kind::Type : ArrangedEntry::Kind::Name;
        // An unknown kind fails the read, so the Name set above for it is never accepted.
        return kind == "Type" || kind == "Name";
    });
    return all_of(seen, 0b11);
}

// Fills the item as fields arrive, so after a false result it may be half filled and must not be
// used.
bool item_fields(od::value value, TestItem& item, ItemForm form) {
    std::string scratch;
    auto seen = fields(value, kItem, [&](std::size_t index, od::value v) {
        switch (index) {
            case 0:
                if (!text_value(v, scratch)) return false;
                item.fn_name = SharedStr(std::move(scratch));
                return true;
            case 1: {
                // Also "-0", which a JSON reader takes for a signed zero integer.
                std::int64_t zero = 1;
                if (!v.is_negative()) return unsigned_field(v, item.lineno);
                item.lineno = 0;
                return !v.get_int64().get(zero) && zero == 0;
            }
            case 2:
                return list(v, [&](od::value marker) {
                    std::string_view name;
                    if (marker.get_string().get(name)) return false;
                    item.markers.add(name);
                    return true;
                });
            case 3: {
                bool null = false;
                // Null leaves param_id unset, which differs from an empty string: write_item
                // writes null for the first and a string for the second.
                if (!v.is_null().get(null) && null) return true;
                std::string id;
                if (!text_value(v, id)) return false;
                item.param_id = std::move(id);
                return true;
            }
            case 4: {
                std::vector<DepPair> pairs;
                if (!pair_list(v, pairs)) return false;
                item.param_values.reserve(pairs.size());
                for (auto& [n, val] : pairs) item.param_values.push_back({std::move(n), std::move(val)});
                return true;
            }
            case 5: return !v.get_bool().get(item.is_async);
            case 6: return pair_list(v, item.fixture_deps);
            case 7: return pair_list(v, item.fixref_deps);
            default: return list(v, [&](od::value e) { return arranged(e, item.arranged.emplace_back()); });
        }
    });
    // Stored: fn_name, lineno, markers and param_values; sparse: fn_name and lineno.
    return all_of(seen, form == ItemForm::Stored ? 0b10111u : 0b11u);
}

// Writes all nine fields, even empty ones, so the result satisfies the Stored form. The names here
// must match kItem, or the reader will not recognise them.
void write_item(json_record::Writer& out, const TestItem& item, int indent) {
    const int at = indent + 2;
    out.raw("{");
    out.field("\"fn_name\": ", at, true);
    out.string(item.fn_name.view());
    out.field("\"lineno\": ", at, false);
    out.unsigned_number(item.lineno);
    out.field("\"markers\": ", at, false);
    if (item.markers.empty()) {
        out.raw("[]");
    } else {
        auto markers = item.markers.iter();
        out.list(markers.size(), at, [&](std::size_t i, int) { out.string(markers[i]); });
    }
    out.field("\"param_id\": ", at, false);
    if (item.param_id)
        out.string(*item.param_id);
    else
        out.raw("null");
    out.field("\"param_values\": ", at, false);
    out.list(item.param_values.size(), at, [&](std::size_t i, int element_at) {
        out.pair(item.param_values[i].name, item.param_values[i].value, element_at);
    });
    out.field("\"is_async\": ", at, false);
    out.boolean(item.is_async);
    out.field("\"fixture_deps\": ", at, false);
    out.pairs(item.fixture_deps, at);
    out.field("\"fixref_deps\": ", at, false);
    out.pairs(item.fixref_deps, at);
    out.field("\"arranged\": ", at, false);
    out.list(item.arranged.size(), at, [&](std::size_t i, int element_at) {
        const ArrangedEntry& entry = item.arranged[i];
        out.raw("{");
        out.field("\"kind\": ", element_at + 2, true);
        out.string(entry.kind == ArrangedEntry::Kind::Type ? "Type" : "Name");
        out.field("\"value\": ", element_at + 2, false);
        out.string(entry.value);
        out.line(element_at);
        out.raw("}");
    });
    out.line(indent);
    out.raw("}");
}

}  // namespace

// Leaves node_id unset, since no module path is given here; read fills it for cache entries.
bool read_item(od::value value, TestItem& item, ItemForm form) { return item_fields(value, item, form); }

bool read(od::value value, ModuleCacheEntry& entry, std::string_view path) {
    // Gathered apart from the entry, so that a stamp lacking one of its three fields is not taken
    // over in part.
    FileStamp stamp;
    auto seen = fields(value, kModule, [&](std::size_t index, od::value v) {
        switch (index) {
            case 0: return unsigned_field(v, entry.mtime_secs);
            case 1:
                return list(v, [&](od::value e) {
                    auto stored = std::make_shared<TestItem>();
                    if (!item_fields(e, *stored, ItemForm::Stored)) return false;
                    stored->node_id = stored_item_id(path, *stored);
                    entry.items.push_back(std::move(stored));
                    return true;
                });
            case 2: return unsigned_field(v, stamp.size);
            case 3: return unsigned_field(v, stamp.mtime_ns);
            case 4: return unsigned_field(v, stamp.ctime_ns);
            default: return text_value(v, entry.fixtures);
        }
    });
    // Only mtime_secs and items are required; without `fixtures` the digest stays empty.
    if (!all_of(seen, 0b11)) return false;
    // An entry without the full stamp (written by an older build) is kept but never reused.
    if (all_of(seen, 0b11100)) entry.stamp = stamp;
    return true;
}

namespace {

constexpr std::string_view kSumOpen = ",\"sum\":\"";
constexpr std::size_t kSumDigits = 8;
constexpr std::string_view kSumClose = "\"}";

}  // namespace

// Runs a zero byte through the sum after the key, marking where the key ends: key `ab` with text
// `c` is not summed as the same bytes as key `a` with text `bc`. The explicit length is needed, as
// the literal alone would read as empty.
std::uint32_t key_sum(std::string_view stored_key) {
    return files::checksum(std::string_view("\0", 1), files::checksum(stored_key));
}

// Appends the sum and its closing quote but not the object's final brace, which the caller must
// still write for sealed to accept it. `text` must be exactly the bytes already written before the
// sum, opening brace included.
void seal(json_record::Writer& out, std::uint32_t key_sum, std::string_view text) {
    out.raw(fmt::format("{}{:08x}\"", kSumOpen, files::checksum(text, key_sum)));
}

// Finds the sum by counting back from the end, without parsing. In `{"a":1,"sum":"0000002a"}`, 24
// bytes long, the tail takes 8 + 8 + 2 = 18, so `at` is 6, kept is 42, and the sum is recomputed
// over `{"a":1`.
bool sealed(std::string_view text, std::uint32_t key_sum) {
    // White space after the object is not covered by the sum, so reformatting around an entry does
    // no harm.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    const std::size_t tail = kSumOpen.size() + kSumDigits + kSumClose.size();
    // Needs at least one byte before the tail, which also keeps the subtraction below from
    // wrapping around.
    if (text.size() < tail + 1 || !text.ends_with(kSumClose)) return false;
    const std::size_t at = text.size() - tail;
    if (text.substr(at, kSumOpen.size()) != kSumOpen) return false;
    std::uint32_t kept = 0;
    const char* digits = text.data() + at + kSumOpen.size();
    // As written, lower case only: any other byte there is damage, even one that reads the same.
    for (std::size_t i = 0; i < kSumDigits; ++i)
        if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f'))) return false;
    const auto read = std::from_chars(digits, digits + kSumDigits, kept, 16);
    if (read.ec != std::errc() || read.ptr != digits + kSumDigits) return false;
    return files::checksum(text.substr(0, at), key_sum) == kept;
}

// Writes the fields only; the caller supplies the braces around them.
void write(json_record::Writer& out, const ModuleCacheEntry& entry) {
    out.field("\"mtime_secs\": ", 6, true);
    out.unsigned_number(entry.mtime_secs);
    // The three stamp fields are written together or not at all, matching the all-or-nothing check
    // in read.
    if (const auto& stamp = entry.stamp) {
        out.field("\"size\": ", 6, false);
        out.unsigned_number(stamp->size);
        out.field("\"mtime_ns\": ", 6, false);
        out.unsigned_number(stamp->mtime_ns);
        out.field("\"ctime_ns\": ", 6, false);
        out.unsigned_number(stamp->ctime_ns);
    }
    if (!entry.fixtures.empty()) {
        out.field("\"fixtures\": ", 6, false);
        out.string(entry.fixtures);
    }
    out.field("\"items\": ", 6, false);
    out.list(entry.items.size(), 6, [&](std::size_t i, int at) { write_item(out, *entry.items[i], at); });
}

}  // namespace vornale::collect::module_json
