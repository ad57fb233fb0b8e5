// The timing cache written straight into one buffer: no value tree and no allocation per value.
// The document is laid out as before, two spaces per level and members in byte order of their keys,
// down to the keys of the two large maps, each on a line of its own at four spaces; the record under
// such a key is written on that same line. A record spread over lines of its own took a third of the
// file in indentation, which a large suite paid at the end of every run.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/threads/pieces.hpp"
#include "execution/cache_json.hpp"

namespace vornale::execution::cache_json {

namespace {

bool is_plain(std::string_view text) {
    for (char c : text)
        if (!kPlain[static_cast<unsigned char>(c)]) return false;
    return true;
}

// A line break and more indentation than the deepest line of the document has (fourteen spaces).
constexpr std::string_view kBreak = "\n                        ";

class Writer {
public:
    // A `compact` writer writes JSON's compact form, as the JSON library does without indentation:
    // no line breaks, no blank after a colon or a comma.
    explicit Writer(std::string& out, bool compact = false) : out_(out), compact_(compact) {}

    void raw(std::string_view text) { out_.append(text); }
    void line(int indent) {
        if (!compact_) out_.append(kBreak.substr(0, static_cast<std::size_t>(indent) + 1));
    }

    void unsigned_number(std::uint64_t value) {
        std::array<char, 24> buffer{};
        auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
        out_.append(buffer.data(), end);
    }

    // The shortest text that reads back to the same double, as the JSON library writes it (12.5,
    // 3.0, 1e-05); a duration that is not finite is null.
    void duration(double value) {
        if (!std::isfinite(value)) {
            raw("null");
            return;
        }
        out_.append(nlohmann::json(value).dump());
    }

    void string(std::string_view text) {
        if (!is_plain(text)) {
            escaped(text);
            return;
        }
        out_.push_back('"');
        out_.append(text);
        out_.push_back('"');
    }

    void boolean(bool value) { raw(value ? "true" : "false"); }

    // `"name": ` on a line of its own at `indent`; the first member of an object opens it. A name
    // under `root` (given with its final separator) is written relative to it, behind kRootedPrefix.
    void key(std::string_view name, int indent, bool first, std::string_view root) {
        if (!first) out_.push_back(',');
        line(indent);
        if (!root.empty() && name.starts_with(root)) {
            name.remove_prefix(root.size());
            if (is_plain(name)) {
                out_.push_back('"');
                out_.append(kRootedPrefix).append(name);
                out_.push_back('"');
            } else {
                escaped(std::string(kRootedPrefix).append(name));
            }
        } else {
            string(name);
        }
        raw(": ");
    }

    // A member name of the document's own, written as it stands: `quoted` holds `"name": `.
    void field(std::string_view quoted, int indent, bool first) {
        if (!first) out_.push_back(',');
        line(indent);
        raw(compact_ && quoted.ends_with(' ') ? quoted.substr(0, quoted.size() - 1) : quoted);
    }

    // A list at `indent` whose elements are written by `element(index, element_indent)`.
    template <class Element>
    void list(std::size_t count, int indent, Element element) {
        if (count == 0) {
            raw("[]");
            return;
        }
        out_.push_back('[');
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out_.push_back(',');
            line(indent + 2);
            element(i, indent + 2);
        }
        line(indent);
        out_.push_back(']');
    }

    void pair(const std::string& first, const std::string& second, int indent) {
        const std::string* both[] = {&first, &second};
        list(2, indent, [&](std::size_t i, int) { string(*both[i]); });
    }

    void pairs(const std::vector<DepPair>& pairs, int indent) {
        list(pairs.size(), indent, [&](std::size_t i, int at) { pair(pairs[i].first, pairs[i].second, at); });
    }

    void item(const TestItem& item, int indent) {
        const int at = indent + 2;
        out_.push_back('{');
        field("\"fn_name\": ", at, true);
        string(item.fn_name.view());
        field("\"lineno\": ", at, false);
        unsigned_number(item.lineno);
        field("\"markers\": ", at, false);
        if (item.markers.empty()) {
            raw("[]");
        } else {
            auto markers = item.markers.iter();
            list(markers.size(), at, [&](std::size_t i, int) { string(markers[i]); });
        }
        field("\"param_id\": ", at, false);
        if (item.param_id)
            string(*item.param_id);
        else
            raw("null");
        field("\"param_values\": ", at, false);
        list(item.param_values.size(), at, [&](std::size_t i, int element_at) {
            pair(item.param_values[i].name, item.param_values[i].value, element_at);
        });
        field("\"is_async\": ", at, false);
        boolean(item.is_async);
        field("\"fixture_deps\": ", at, false);
        pairs(item.fixture_deps, at);
        field("\"fixref_deps\": ", at, false);
        pairs(item.fixref_deps, at);
        field("\"arranged\": ", at, false);
        list(item.arranged.size(), at, [&](std::size_t i, int element_at) {
            const ArrangedEntry& entry = item.arranged[i];
            out_.push_back('{');
            field("\"kind\": ", element_at + 2, true);
            string(entry.kind == ArrangedEntry::Kind::Type ? "Type" : "Name");
            field("\"value\": ", element_at + 2, false);
            string(entry.value);
            line(element_at);
            out_.push_back('}');
        });
        line(indent);
        out_.push_back('}');
    }

private:
    // Texts with control characters, quotes, backslashes or bytes beyond ASCII go through the JSON
    // library's own escaping, invalid UTF-8 replaced as it replaces it.
    void escaped(std::string_view text) {
        using J = nlohmann::json;
        out_.append(J(std::string(text)).dump(-1, ' ', false, J::error_handler_t::replace));
    }

    std::string& out_;
    bool compact_ = false;
};

template <class Map>
std::vector<typename Map::const_pointer> sorted_entries(const Map& map) {
    std::vector<typename Map::const_pointer> out;
    out.reserve(map.size());
    for (const auto& kv : map) out.push_back(&kv);
    // Plain byte order, as memcmp compares: "test_10" before "test_2", upper case first.
    std::sort(out.begin(), out.end(), [](auto a, auto b) { return a->first < b->first; });
    return out;
}

// A generous guess of the text an entry takes besides its key: pieces of about equal size are cut
// by it, and each piece's buffer grows at most once or twice.
std::size_t weight(const CacheEntry&) { return 120; }
std::size_t weight(const ModuleCacheEntry& entry) { return 160 + entry.items.size() * 300; }

// Entries [begin, end) of a map at the document's second level: each key on a line of its own at four
// spaces, its record on the same line; `first` when the range opens the map.
template <class Entry, class Member>
void write_entries(std::string& text, Entry* const* begin, Entry* const* end, bool first, std::string_view root,
                   Member member) {
    std::size_t size = text.size();
    for (auto it = begin; it != end; ++it) size += (*it)->first.size() + weight((*it)->second);
    text.reserve(size);
    Writer out(text);
    Writer record(text, true);
    for (auto it = begin; it != end; ++it) {
        out.key((*it)->first, 4, first, root);
        first = false;
        record.raw("{");
        member(record, (*it)->second);
        record.line(4);
        record.raw("}");
    }
}

// The text of a large map is written on several threads, a piece each, and the pieces follow each
// other in the document; a small one is written where it stands.
constexpr std::size_t kPieceWeight = 256 * 1024;
constexpr std::size_t kMaxPieces = 8;

// A map at the document's second level, appended to `pieces` (whose last piece is open for more text).
template <class Map, class Member>
void write_map(std::vector<std::string>& pieces, const Map& map, std::string_view root, Member member) {
    if (map.empty()) {
        pieces.back().append("{}");
        return;
    }
    pieces.back().append("{");
    const auto entries = sorted_entries(map);
    std::size_t total = 0;
    for (auto* kv : entries) total += kv->first.size() + weight(kv->second);
    const std::size_t count = threads::piece_count(total, kPieceWeight, kMaxPieces);
    // Cut where the running weight passes each share.
    std::vector<std::size_t> cuts{0};
    std::size_t running = 0;
    for (std::size_t i = 0; i < entries.size() && cuts.size() < count; ++i) {
        running += entries[i]->first.size() + weight(entries[i]->second);
        if (running >= total * cuts.size() / count && i + 1 < entries.size()) cuts.push_back(i + 1);
    }
    cuts.push_back(entries.size());
    const auto* data = entries.data();
    if (cuts.size() == 2) {
        write_entries(pieces.back(), data, data + entries.size(), true, root, member);
    } else {
        std::vector<std::string> written(cuts.size() - 1);
        auto write_piece = [&](std::size_t k) {
            write_entries(written[k], data + cuts[k], data + cuts[k + 1], k == 0, root, member);
        };
        threads::run_pieces(written.size(), write_piece);
        for (auto& piece : written) pieces.push_back(std::move(piece));
        pieces.emplace_back();
    }
    Writer out(pieces.back());
    out.line(2);
    out.raw("}");
}

}  // namespace

std::vector<std::string> write_pieces(std::uint32_t version, const TextMap<CacheEntry>& timings,
                                      const TextMap<ModuleCacheEntry>& modules, std::string_view root,
                                      const Workers& workers) {
    std::vector<std::string> pieces(1);
    {
        Writer out(pieces.back());
        out.raw("{");
        out.field("\"version\": ", 2, true);
        out.unsigned_number(version);
        out.field("\"timings\": ", 2, false);
    }
    write_map(pieces, timings, root, [](Writer& out, const CacheEntry& entry) {
        out.field("\"duration_ms\": ", 6, true);
        out.duration(entry.duration_ms);
        out.field("\"age\": ", 6, false);
        out.unsigned_number(entry.age);
        out.field("\"last_outcome\": ", 6, false);
        if (entry.last_outcome)
            out.string(to_text(*entry.last_outcome));
        else
            out.raw("null");
        out.field("\"flaky_count\": ", 6, false);
        out.unsigned_number(entry.flaky_count);
    });
    Writer(pieces.back()).field("\"modules\": ", 2, false);
    write_map(pieces, modules, root, [](Writer& out, const ModuleCacheEntry& entry) {
        out.field("\"mtime_secs\": ", 6, true);
        out.unsigned_number(entry.mtime_secs);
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
        out.list(entry.items.size(), 6, [&](std::size_t i, int at) { out.item(*entry.items[i], at); });
    });
    Writer out(pieces.back());
    const bool start = workers.start_ms && std::isfinite(*workers.start_ms);
    if (start || workers.automatic) {
        out.field("\"workers\": ", 2, false);
        out.raw("{");
        if (start) {
            out.field("\"start_ms\": ", 4, true);
            out.duration(*workers.start_ms);
        }
        if (workers.automatic) {
            out.field("\"automatic\": ", 4, !start);
            out.unsigned_number(*workers.automatic);
        }
        out.line(2);
        out.raw("}");
    }
    out.line(0);
    out.raw("}");
    return pieces;
}

std::string write(std::uint32_t version, const TextMap<CacheEntry>& timings,
                  const TextMap<ModuleCacheEntry>& modules, std::string_view root,
                  const Workers& workers) {
    auto pieces = write_pieces(version, timings, modules, root, workers);
    std::size_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (const auto& piece : pieces) text.append(piece);
    return text;
}

}  // namespace vornale::execution::cache_json
