// The timing cache read by simdjson's on-demand reader: its text is indexed in one pass (syntax,
// UTF-8), the records of its two large maps are read from their places side by side, straight into
// the cache's maps and checked as they go; no tree of the document is built. The rules the library leaves to its callers are kept here:
// a key given twice inside one record (or anywhere inside a member the cache does not know) refuses
// the document, while the two large maps may repeat keys, the later record standing.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "core/threads/pieces.hpp"
#include "execution/cache_json.hpp"

namespace vornale::execution::cache_json {

namespace {

namespace od = simdjson::ondemand;

// Members of values the cache does not know are read through to this depth, no deeper.
constexpr int kMaxDepth = 512;

// The ten texts the file may hold as a last outcome.
std::optional<OutcomeKind> kind_from_text(std::string_view text) {
    for (int i = 0; i <= static_cast<int>(OutcomeKind::Unknown); ++i) {
        auto kind = static_cast<OutcomeKind>(i);
        if (to_text(kind) == text) return kind;
    }
    return std::nullopt;
}

// A value read through for its syntax and its repeated keys, and dropped.
bool sound(od::value value, int depth = 0) {
    if (depth > kMaxDepth) return false;
    od::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
        case od::json_type::object: {
            od::object object;
            if (value.get_object().get(object)) return false;
            std::vector<std::string_view> names;
            for (auto result : object) {
                od::field member;
                std::string_view name;
                if (std::move(result).get(member) || member.unescaped_key().get(name)) return false;
                if (std::find(names.begin(), names.end(), name) != names.end()) return false;
                names.push_back(name);
                if (!sound(member.value(), depth + 1)) return false;
            }
            return true;
        }
        case od::json_type::array: {
            od::array array;
            if (value.get_array().get(array)) return false;
            for (auto element : array) {
                od::value v;
                if (std::move(element).get(v) || !sound(v, depth + 1)) return false;
            }
            return true;
        }
        case od::json_type::string: return !value.get_string().error();
        case od::json_type::number: return !value.get_double().error();
        case od::json_type::boolean: return !value.get_bool().error();
        case od::json_type::null: {
            bool null = false;
            return !value.is_null().get(null) && null;
        }
    }
    return false;
}

// The members of a record by the names it knows, as bits; nullopt when the value is no object, a
// name comes twice, or a member it does not know is unsound. `field(index, value)` reads the member
// named names[index].
template <std::size_t N, class Field>
std::optional<std::uint32_t> fields(od::value value, const std::array<std::string_view, N>& names, Field field) {
    od::object object;
    if (value.get_object().get(object)) return std::nullopt;
    std::uint32_t seen = 0;
    std::vector<std::string_view> others;
    for (auto result : object) {
        od::field member;
        std::string_view name;
        if (std::move(result).get(member) || member.unescaped_key().get(name)) return std::nullopt;
        const auto known = std::find(names.begin(), names.end(), name);
        if (known == names.end()) {
            if (std::find(others.begin(), others.end(), name) != others.end()) return std::nullopt;
            others.push_back(name);
            if (!sound(member.value())) return std::nullopt;
            continue;
        }
        const auto index = static_cast<std::size_t>(known - names.begin());
        if (seen & (1u << index)) return std::nullopt;
        seen |= 1u << index;
        if (!field(index, member.value())) return std::nullopt;
    }
    return seen;
}

bool all_of(std::optional<std::uint32_t> seen, std::uint32_t required) {
    return seen && (*seen & required) == required;
}

// Any JSON number as a double: an integer too large for 64 bits reads as the nearest double.
bool number(od::value value, double& out) {
    od::json_type type;
    if (value.type().get(type) || type != od::json_type::number) return false;
    return !value.get_double().get(out) && std::isfinite(out);
}

// A non-negative integer no larger than T holds: no sign, fraction or exponent.
template <class T>
bool unsigned_field(od::value value, T& out) {
    std::uint64_t n = 0;
    if (value.get_uint64().get(n) || n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
}

bool text(od::value value, std::string& out) {
    std::string_view view;
    if (value.get_string().get(view)) return false;
    out.assign(view);
    return true;
}

template <class Element>
bool list(od::value value, Element element) {
    od::array array;
    if (value.get_array().get(array)) return false;
    for (auto result : array) {
        od::value v;
        if (std::move(result).get(v) || !element(v)) return false;
    }
    return true;
}

bool pair_list(od::value value, std::vector<DepPair>& out) {
    return list(value, [&](od::value pair) {
        std::string texts[2];
        std::size_t count = 0;
        if (!list(pair, [&](od::value e) { return count < 2 && text(e, texts[count++]); }) || count != 2) return false;
        out.emplace_back(std::move(texts[0]), std::move(texts[1]));
        return true;
    });
}

constexpr std::array<std::string_view, 4> kTop{"version", "timings", "modules", "workers"};
constexpr std::array<std::string_view, 2> kWorkers{"start_ms", "automatic"};
constexpr std::array<std::string_view, 4> kRecord{"duration_ms", "age", "last_outcome", "flaky_count"};
constexpr std::array<std::string_view, 6> kModule{"mtime_secs", "items", "size", "mtime_ns", "ctime_ns", "fixtures"};
constexpr std::array<std::string_view, 9> kItem{"fn_name",  "lineno",       "markers",     "param_id", "param_values",
                                                "is_async", "fixture_deps", "fixref_deps", "arranged"};
constexpr std::array<std::string_view, 2> kArranged{"kind", "value"};

bool record(od::value value, CacheEntry& entry) {
    auto seen = fields(value, kRecord, [&](std::size_t index, od::value v) {
        switch (index) {
            case 0: return number(v, entry.duration_ms);
            case 1: return unsigned_field(v, entry.age);
            case 2: {
                bool null = false;
                if (!v.is_null().get(null) && null) {
                    entry.last_outcome.reset();
                    return true;
                }
                std::string_view outcome;
                if (v.get_string().get(outcome)) return false;
                entry.last_outcome = kind_from_text(outcome);
                return entry.last_outcome.has_value();
            }
            default: return unsigned_field(v, entry.flaky_count);
        }
    });
    return all_of(seen, 0b11);
}

bool arranged(od::value value, ArrangedEntry& entry) {
    auto seen = fields(value, kArranged, [&](std::size_t index, od::value v) {
        if (index == 1) return text(v, entry.value);
        std::string_view kind;
        if (v.get_string().get(kind)) return false;
        entry.kind = kind == "Type" ? ArrangedEntry::Kind::Type : ArrangedEntry::Kind::Name;
        return kind == "Type" || kind == "Name";
    });
    return all_of(seen, 0b11);
}

bool item(od::value value, TestItem& item) {
    std::string scratch;
    auto seen = fields(value, kItem, [&](std::size_t index, od::value v) {
        switch (index) {
            case 0:
                if (!text(v, scratch)) return false;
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
                if (!v.is_null().get(null) && null) return true;
                std::string id;
                if (!text(v, id)) return false;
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
    // fn_name, lineno, markers and param_values are required.
    return all_of(seen, 0b10111);
}

bool module(od::value value, ModuleCacheEntry& entry, std::string_view path) {
    FileStamp stamp;
    auto seen = fields(value, kModule, [&](std::size_t index, od::value v) {
        switch (index) {
            case 0: return unsigned_field(v, entry.mtime_secs);
            case 1:
                return list(v, [&](od::value e) {
                    auto read = std::make_shared<TestItem>();
                    if (!item(e, *read)) return false;
                    read->node_id = stored_item_id(path, *read);
                    entry.items.push_back(std::move(read));
                    return true;
                });
            case 2: return unsigned_field(v, stamp.size);
            case 3: return unsigned_field(v, stamp.mtime_ns);
            case 4: return unsigned_field(v, stamp.ctime_ns);
            default: return text(v, entry.fixtures);
        }
    });
    if (!all_of(seen, 0b11)) return false;
    // An entry without the full stamp (written by an older build) is kept but never reused.
    if (all_of(seen, 0b11100)) entry.stamp = stamp;
    return true;
}

// A key the document keeps relative to the root directory ("./" and the rest), made absolute as the
// run knows it. Other keys are taken as they are.
std::string rooted(std::string_view key, std::string_view root) {
    if (!root.empty() && key.starts_with(kRootedPrefix)) {
        std::string out;
        out.reserve(root.size() + key.size() - kRootedPrefix.size());
        out.append(root).append(key.substr(kRootedPrefix.size()));
        return out;
    }
    return std::string(key);
}

// The members of one of the two large maps, `member(key, value)` reading each in order.
template <class Member>
bool map(od::value value, Member member) {
    od::object object;
    if (value.get_object().get(object)) return false;
    for (auto result : object) {
        od::field field;
        std::string_view key;
        if (std::move(result).get(field) || field.unescaped_key().get(key) || !member(key, field.value())) return false;
    }
    return true;
}

class Reader {
public:
    explicit Reader(std::string_view root) : root_(root) {}

    std::optional<Document> document(od::document& json) {
        Document doc;
        std::optional<std::uint32_t> version;
        od::value top;
        if (json.get_value().get(top)) return std::nullopt;
        auto seen = fields(top, kTop, [&](std::size_t index, od::value v) {
            switch (index) {
                case 0: {
                    std::uint32_t value = 0;
                    if (!unsigned_field(v, value)) return false;
                    version = value;
                    return true;
                }
                case 1: return places(v, timing_texts_);
                case 2: return places(v, module_texts_);
                default: {
                    // What the run keeps of its workers; a member it does not know is stepped over.
                    auto workers = fields(v, kWorkers, [&](std::size_t member, od::value value) {
                        if (member == 1) {
                            std::uint64_t count = 0;
                            if (!unsigned_field(value, count)) return false;
                            doc.workers.automatic = count;
                            return true;
                        }
                        double ms = 0;
                        if (!number(value, ms)) return false;
                        if (ms >= 0.0) doc.workers.start_ms = ms;
                        return true;
                    });
                    return workers.has_value();
                }
            }
        });
        // Nothing may follow the document.
        if (!seen || !json.current_location().error()) return std::nullopt;
        if (!version || *version != TestCache::kVersion || !all_of(seen, 0b10) || !read_timings(doc.timings) ||
            !read_modules(doc.modules))
            return std::nullopt;
        doc.version = *version;
        return doc;
    }

private:
    // The records of both large maps are read once the document is through, side by side: here
    // their places are taken in order, each record's text a view inside the padded document (so the
    // padding after it is there to read), and each run of them is read by a parser of its thread.
    struct RecordText {
        std::string key;
        std::string_view text;
    };

    bool places(od::value value, std::vector<RecordText>& out) {
        return map(value, [&](std::string_view key, od::value v) {
            od::object object;
            std::string_view text;
            if (v.get_object().get(object) || object.raw_json().get(text)) return false;
            out.push_back({rooted(key, root_), text});
            return true;
        });
    }

    // Runs `read(parser, index)` over [0, n) in runs of at least `smallest`, a thread and a parser each.
    template <class Read>
    static void in_runs(std::size_t n, std::size_t smallest, Read read) {
        const std::size_t runs = threads::piece_count(n, smallest, 8);
        threads::run_pieces(runs, [&](std::size_t k) {
            od::parser parser;
            for (std::size_t i = n * k / runs; i < n * (k + 1) / runs; ++i) read(parser, i);
        });
    }

    static simdjson::padded_string_view padded(std::string_view text) {
        return simdjson::padded_string_view(text, text.size() + simdjson::SIMDJSON_PADDING);
    }

    bool read_timings(TextMap<CacheEntry>& out) {
        const std::size_t n = timing_texts_.size();
        std::vector<CacheEntry> entries(n);
        std::vector<char> sound(n, 0);
        in_runs(n, 2048, [&](od::parser& parser, std::size_t i) {
            od::document json;
            od::value v;
            sound[i] = !parser.iterate(padded(timing_texts_[i].text)).get(json) && !json.get_value().get(v) &&
                       record(v, entries[i]) && json.current_location().error();
        });
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!sound[i]) return false;
            // A node id given twice: the later record stands.
            out.insert_or_assign(std::move(timing_texts_[i].key), entries[i]);
        }
        return true;
    }

    enum class Read : std::uint8_t { Sound, Bad, Broken };

    static Read read_module(od::parser& parser, const RecordText& module_text, ModuleCacheEntry& entry) {
        const auto view = padded(module_text.text);
        od::document json;
        od::value v;
        if (parser.iterate(view).get(json) || json.get_value().get(v)) return Read::Broken;
        if (module(v, entry, module_text.key) && json.current_location().error()) return Read::Sound;
        // Read it again for its syntax alone: a sound text with a wrong field is a bad record,
        // anything else a broken document.
        entry = {};
        if (parser.iterate(view).get(json) || json.get_value().get(v) || !sound(v) || !json.current_location().error())
            return Read::Broken;
        return Read::Bad;
    }

    // A module record that breaks the rules of its fields makes the document invalid only when it
    // is the last record of its path: a later sound one stands instead.
    bool read_modules(TextMap<ModuleCacheEntry>& out) {
        const std::size_t n = module_texts_.size();
        std::vector<ModuleCacheEntry> entries(n);
        std::vector<Read> reads(n, Read::Broken);
        in_runs(n, 32, [&](od::parser& parser, std::size_t i) { reads[i] = read_module(parser, module_texts_[i], entries[i]); });
        TextSet bad;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string& path = module_texts_[i].key;
            if (reads[i] == Read::Broken) return false;
            if (reads[i] == Read::Sound) {
                bad.erase(path);
                out.insert_or_assign(std::move(path), std::move(entries[i]));
            } else {
                out.erase(path);
                bad.insert(std::move(path));
            }
        }
        return bad.empty();
    }

    std::string_view root_;
    std::vector<RecordText> timing_texts_;
    std::vector<RecordText> module_texts_;
};

}  // namespace

std::optional<Document> read(std::string_view text, std::string_view root) {
    // A byte-order mark may open the text; a lone first byte of one is no JSON.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    try {
        const simdjson::padded_string padded(text);
        od::parser parser;
        od::document json;
        if (parser.iterate(padded).get(json)) return std::nullopt;
        return Reader(root).document(json);
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory: the cache is rebuilt
    }
}

}  // namespace vornale::execution::cache_json
