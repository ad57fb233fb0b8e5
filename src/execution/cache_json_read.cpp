// The timing cache read in one pass over its text, straight into the cache's maps: no value tree,
// no event callbacks, one allocation per key and per text kept. The reader accepts exactly the
// documents a strict JSON reader that refuses repeated keys would, and checks every record as it
// goes; members it does not know are stepped over (without recursion, however deep they nest).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "execution/cache_json.hpp"

#include "core/text/utf8.hpp"
#include "core/threads/pieces.hpp"

namespace vornale::execution::cache_json {

namespace {

enum class NumberKind { Unsigned, Negative, Float };

struct Number {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t unsigned_value = 0;  // Unsigned
    std::int64_t signed_value = 0;     // Negative (an integer written with a minus sign)
    double float_value = 0;            // Float

    double as_double() const {
        switch (kind) {
            case NumberKind::Unsigned: return static_cast<double>(unsigned_value);
            case NumberKind::Negative: return static_cast<double>(signed_value);
            case NumberKind::Float: return float_value;
        }
        return 0;
    }
};

// The ten texts the file may hold as a last outcome.
std::optional<OutcomeKind> kind_from_text(std::string_view text) {
    for (int i = 0; i <= static_cast<int>(OutcomeKind::Unknown); ++i) {
        auto kind = static_cast<OutcomeKind>(i);
        if (to_text(kind) == text) return kind;
    }
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The names of an object's members that a record knows, as bits, and the others it has met, so that
// a member given twice is refused.
template <std::size_t N>
class Members {
public:
    explicit Members(const std::array<std::string_view, N>& names) : names_(names) {}

    // The index of a known name, N for another name; nullopt when the name was met before.
    std::optional<std::size_t> meet(const std::string& name) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names_[i] != name) continue;
            if (seen_ & (1u << i)) return std::nullopt;
            seen_ |= 1u << i;
            return i;
        }
        if (std::find(others_.begin(), others_.end(), name) != others_.end()) return std::nullopt;
        others_.push_back(name);
        return N;
    }
    // The known names met, as bits by index.
    std::uint32_t seen() const { return seen_; }

private:
    const std::array<std::string_view, N>& names_;
    std::uint32_t seen_ = 0;
    std::vector<std::string> others_;
};

// Where the first line that holds only a closing brace at two spaces ("\n  }") ends in `text`: the
// end of a map at the document's second level as the cache writes it; npos when there is none. The
// braces are found with the C library's search, which steps over a megabyte of cache text far faster
// than a search for the whole line.
std::size_t closing_brace(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (const char* at = begin; at < end;) {
        const auto* brace = static_cast<const char*>(std::memchr(at, '}', static_cast<std::size_t>(end - at)));
        if (brace == nullptr) break;
        if (brace - begin >= 3 && brace[-1] == ' ' && brace[-2] == ' ' && brace[-3] == '\n')
            return static_cast<std::size_t>(brace - begin);
        at = brace + 1;
    }
    return std::string_view::npos;
}

constexpr std::array<std::string_view, 4> kTop{"version", "timings", "modules", "workers"};
constexpr std::array<std::string_view, 1> kWorkers{"start_ms"};
constexpr std::array<std::string_view, 4> kRecord{"duration_ms", "age", "last_outcome", "flaky_count"};
constexpr std::array<std::string_view, 6> kModule{"mtime_secs", "items", "size", "mtime_ns", "ctime_ns", "fixtures"};
constexpr std::array<std::string_view, 9> kItem{"fn_name",  "lineno",       "markers",     "param_id", "param_values",
                                                "is_async", "fixture_deps", "fixref_deps", "arranged"};
constexpr std::array<std::string_view, 2> kArranged{"kind", "value"};

class Reader {
public:
    Reader(std::string_view text, std::string_view root)
        : p_(text.data()), end_(text.data() + text.size()), root_(root) {}

    std::optional<Document> document() {
        // A byte-order mark may open the text; a lone first byte of one is no JSON.
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        Document doc;
        doc.timings.reserve(static_cast<std::size_t>(end_ - p_) / 256);
        TextSet bad_modules;
        std::optional<std::uint32_t> version;
        auto seen = fields(kTop, [&](std::size_t index) {
            switch (index) {
                case 0: {
                    std::uint32_t value = 0;
                    if (!unsigned_field(value)) return false;
                    version = value;
                    return true;
                }
                case 1: return timings(doc.timings);
                case 2: return modules(doc.modules, bad_modules);
                default: return workers(doc.worker_start_ms);
            }
        });
        if (!seen) return std::nullopt;
        skip_space();
        if (p_ != end_) return std::nullopt;
        if (!version || *version != TestCache::kVersion || !all_of(seen, 0b10) || !bad_modules.empty())
            return std::nullopt;
        doc.version = *version;
        return doc;
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The next significant character, or 0 at the end.
    char peek() {
        skip_space();
        return p_ == end_ ? '\0' : *p_;
    }

    bool consume(char c) {
        if (peek() != c) return false;
        ++p_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // An object whose members `member(name)` reads, the value still ahead of the cursor. The name may
    // be taken (moved from).
    template <class Member>
    bool object(Member member) {
        if (!consume('{')) return false;
        if (consume('}')) return true;
        std::string name;
        while (true) {
            if (peek() != '"' || !string(name) || !consume(':') || !member(name)) return false;
            if (consume(',')) continue;
            return consume('}');
        }
    }

    // An object of a record: `field(index)` reads the value of the member named names[index], other
    // members are stepped over. The bits of the names met, or nullopt when the object is unsound.
    template <std::size_t N, class Field>
    std::optional<std::uint32_t> fields(const std::array<std::string_view, N>& names, Field field) {
        Members<N> members(names);
        bool ok = object([&](const std::string& name) {
            auto index = members.meet(name);
            if (!index) return false;
            return *index < N ? field(*index) : skip_value();
        });
        if (!ok) return std::nullopt;
        return members.seen();
    }

    // Whether the bits of `seen` hold every one of `required`.
    static bool all_of(std::optional<std::uint32_t> seen, std::uint32_t required) {
        return seen && (*seen & required) == required;
    }

    // A list whose elements `element()` reads.
    template <class Element>
    bool list(Element element) {
        if (!consume('[')) return false;
        if (consume(']')) return true;
        while (true) {
            if (!element()) return false;
            if (consume(',')) continue;
            return consume(']');
        }
    }

    // A text at the cursor; escapes decoded, UTF-8 checked as RFC 3629 has it.
    bool string(std::string& out) {
        if (peek() != '"') return false;
        ++p_;
        out.clear();
        const char* run = p_;
        while (p_ != end_) {
            while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
            if (p_ == end_) break;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c == '\\') {
                out.append(run, p_);
                ++p_;
                if (!escape(out)) return false;
                run = p_;
            } else if (c < 0x80) {
                return false;  // a control character
            } else if (!utf8_sequence()) {
                return false;
            }
        }
        return false;
    }

    bool utf8_sequence() {
        auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
        const std::ptrdiff_t left = end_ - p_;
        unsigned char lead = byte(0);
        int length = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (in(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (in(lead, 0xE0, 0xEF)) {
            length = 3;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (in(lead, 0xF0, 0xF4)) {
            length = 4;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (left < length || !in(byte(1), lo, hi)) return false;
        for (int i = 2; i < length; ++i)
            if (!in(byte(i), 0x80, 0xBF)) return false;
        p_ += length;
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        if (end_ - p_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(p_[i]);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        p_ += 4;
        return value;
    }

    // After a backslash.
    bool escape(std::string& out) {
        if (p_ == end_) return false;
        char c = *p_++;
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        auto cp = hex4();
        if (!cp) return false;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;  // a low surrogate alone
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            // A high surrogate must come with its low half.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(out, *cp);
        return true;
    }

    // A number as JSON writes it: an integer is unsigned unless it has a minus sign; one too large
    // for 64 bits, a fraction or an exponent make it a float.
    bool number(Number& out) {
        if (peek() == '\0') return false;
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
            return false;
        }
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (!is_float) {
            if (negative) {
                auto [ptr, ec] = std::from_chars(start, p_, out.signed_value);
                if (ec == std::errc() && ptr == p_) {
                    out.kind = NumberKind::Negative;
                    return true;
                }
            } else {
                auto [ptr, ec] = std::from_chars(start, p_, out.unsigned_value);
                if (ec == std::errc() && ptr == p_) {
                    out.kind = NumberKind::Unsigned;
                    return true;
                }
            }
        }
        out.kind = NumberKind::Float;
        auto [ptr, ec] = std::from_chars(start, p_, out.float_value);
        if (ec == std::errc() && ptr == p_) return true;
        // Out of a double's range: too small reads as zero (or the nearest subnormal); too large is
        // refused, like every number that would not be finite.
        std::string copy(start, p_);
        out.float_value = std::strtod(copy.c_str(), nullptr);
        return std::isfinite(out.float_value);
    }

    bool unsigned_number(std::uint64_t& out, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
        Number n;
        if (!number(n) || n.kind != NumberKind::Unsigned || n.unsigned_value > max) return false;
        out = n.unsigned_value;
        return true;
    }

    template <class T>
    bool unsigned_field(T& out) {
        std::uint64_t value = 0;
        if (!unsigned_number(value, std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(value);
        return true;
    }

    // Any value, read for its syntax and its repeated keys, and dropped. Nesting is followed with a
    // stack of its own, so no depth exhausts the call stack.
    bool skip_value() {
        struct Open {
            bool is_object;
            std::vector<std::string> names;
        };
        std::vector<Open> stack;
        std::string text;
        bool want_value = true;
        while (true) {
            if (want_value) {
                char c = peek();
                if (c == '{' || c == '[') {
                    ++p_;
                    bool is_object = c == '{';
                    if (consume(is_object ? '}' : ']')) {
                        want_value = false;
                    } else {
                        stack.push_back(Open{is_object, {}});
                        if (is_object && !member_name(stack.back().names, text)) return false;
                        continue;
                    }
                } else if (c == '"') {
                    if (!string(text)) return false;
                } else if (c == 't') {
                    if (!literal("true")) return false;
                } else if (c == 'f') {
                    if (!literal("false")) return false;
                } else if (c == 'n') {
                    if (!literal("null")) return false;
                } else {
                    Number n;
                    if (!number(n)) return false;
                }
                want_value = false;
            }
            // After a value: the container goes on, or closes.
            if (stack.empty()) return true;
            Open& open = stack.back();
            if (consume(',')) {
                if (open.is_object && !member_name(open.names, text)) return false;
                want_value = true;
            } else if (consume(open.is_object ? '}' : ']')) {
                stack.pop_back();
            } else {
                return false;
            }
        }
    }

    // `"name":` of an object being stepped over; a name met before in that object refuses the text.
    bool member_name(std::vector<std::string>& names, std::string& text) {
        if (!string(text) || !consume(':')) return false;
        if (std::find(names.begin(), names.end(), text) != names.end()) return false;
        names.push_back(text);
        return true;
    }

    // How a run of members read up to a bound ended.
    enum class RunEnd { AtBound, Closed, Broken };

    // Members `member(name)` reads, from the cursor up to the reader's end: each is followed by a
    // comma and the bound comes next (AtBound), or the object's closing brace ends it (Closed).
    template <class Member>
    RunEnd member_run(Member member) {
        std::string name;
        while (true) {
            if (peek() != '"' || !string(name) || !consume(':') || !member(name)) return RunEnd::Broken;
            if (consume(',')) {
                skip_space();
                if (p_ == end_) return RunEnd::AtBound;
                continue;
            }
            return consume('}') ? RunEnd::Closed : RunEnd::Broken;
        }
    }

    // One of the two large maps read on several threads, the cursor at its opening brace. The cache
    // writes every key of these maps on a line of its own at four spaces and closes them at two; the
    // text is cut before such keys, each piece read on a thread by a reader that ends at its bound,
    // and the pieces count only when each ended exactly where the next begins and the last at the
    // map's closing brace: then a reading from the brace on would have met the same members in the
    // same order. Any other text (written by hand, or a record `member` refuses) is read the usual
    // way. False when it was not read here; the cursor has not moved then.
    template <class Map, class Member>
    bool parallel_map(Map& out, Member member) {
        constexpr std::size_t kMinPiece = 128 * 1024;
        constexpr std::size_t kMaxPieces = 8;
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        if (rest.size() < 2 * kMinPiece || rest.front() != '{') return false;
        const std::size_t close = closing_brace(rest);  // where the map ends, as the cache writes it
        if (close == std::string_view::npos) return false;
        const std::size_t count = threads::piece_count(close, kMinPiece, kMaxPieces);
        if (count < 2) return false;
        std::vector<std::size_t> starts{1};
        for (std::size_t k = 1; k < count; ++k) {
            const std::size_t key = rest.find("\n    \"", std::max(starts.back(), close * k / count));
            if (key == std::string_view::npos || key >= close) break;
            starts.push_back(key + 5);
        }
        if (starts.size() < 2) return false;
        struct Piece {
            Map map;
            RunEnd end = RunEnd::Broken;
            bool whole = false;
        };
        std::vector<Piece> read(starts.size());
        auto read_piece = [&](std::size_t k) {
            const bool last = k + 1 == starts.size();
            const std::size_t bound = last ? close + 1 : starts[k + 1];
            Reader piece(rest.substr(starts[k], bound - starts[k]), root_);
            try {
                read[k].end = piece.member_run([&](std::string& name) { return member(piece, name, read[k].map); });
            } catch (const std::exception&) {
                return;  // out of memory on this thread: the reading in order says what it can
            }
            read[k].whole = piece.p_ == piece.end_ && read[k].end == (last ? RunEnd::Closed : RunEnd::AtBound);
        };
        threads::run_pieces(starts.size(), read_piece);
        for (const auto& piece : read)
            if (!piece.whole) return false;
        // A key given in two pieces: the later record stands, as in one reading.
        std::size_t total = 0;
        for (const auto& piece : read) total += piece.map.size();
        for (auto& piece : read) {
            if (out.empty()) {
                out = std::move(piece.map);
                out.reserve(total);
                continue;
            }
            while (!piece.map.empty()) {
                auto placed = out.insert(piece.map.extract(piece.map.begin()));
                if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
            }
        }
        p_ += close + 1;
        return true;
    }

    bool timings(TextMap<CacheEntry>& out) {
        auto member = [](Reader& reader, std::string& id, TextMap<CacheEntry>& map) {
            CacheEntry entry;
            if (!reader.record(entry)) return false;
            reader.rooted(id);
            // A node id given twice: the later record stands.
            map.insert_or_assign(std::move(id), entry);
            return true;
        };
        if (peek() == '{' && parallel_map(out, member)) return true;
        return object([&](std::string& id) { return member(*this, id, out); });
    }

    // What the run keeps of its workers; a member it does not know is stepped over.
    bool workers(std::optional<double>& start_ms) {
        auto seen = fields(kWorkers, [&](std::size_t) {
            Number n;
            if (!number(n)) return false;
            const double value = n.as_double();
            if (std::isfinite(value) && value >= 0.0) start_ms = value;
            return true;
        });
        return seen.has_value();
    }

    bool record(CacheEntry& entry) {
        auto seen = fields(kRecord, [&](std::size_t index) {
            switch (index) {
                case 0: {
                    Number n;
                    if (!number(n)) return false;
                    entry.duration_ms = n.as_double();
                    return true;
                }
                case 1: return unsigned_field(entry.age);
                case 2: {
                    if (peek() == 'n') {
                        entry.last_outcome.reset();
                        return literal("null");
                    }
                    std::string text;
                    if (!string(text)) return false;
                    entry.last_outcome = kind_from_text(text);
                    return entry.last_outcome.has_value();
                }
                default: return unsigned_field(entry.flaky_count);
            }
        });
        return all_of(seen, 0b11);
    }

    // A module record that breaks the rules of its fields makes the document invalid only when it
    // is the last record of its path; until then its path waits in `bad`.
    bool modules(TextMap<ModuleCacheEntry>& out, TextSet& bad) {
        // On several threads only while every record is sound: a bad one needs the reading in order.
        if (peek() == '{' && parallel_map(out, [](Reader& reader, std::string& path, TextMap<ModuleCacheEntry>& map) {
                reader.rooted(path);
                ModuleCacheEntry entry;
                if (reader.peek() != '{' || !reader.module(entry, path)) return false;
                map.insert_or_assign(path, std::move(entry));
                return true;
            }))
            return true;
        return object([&](std::string& path) {
            rooted(path);
            if (peek() != '{') return false;
            const char* start = p_;
            ModuleCacheEntry entry;
            if (module(entry, path)) {
                out.insert_or_assign(path, std::move(entry));
                if (auto it = bad.find(path); it != bad.end()) bad.erase(it);
                return true;
            }
            // Read it again for its syntax alone: a sound text with a wrong field is a bad record,
            // anything else a broken document.
            p_ = start;
            if (!skip_value()) return false;
            out.erase(path);
            bad.insert(path);
            return true;
        });
    }

    bool module(ModuleCacheEntry& entry, std::string_view path) {
        FileStamp stamp;
        auto seen = fields(kModule, [&](std::size_t index) {
            switch (index) {
                case 0: return unsigned_field(entry.mtime_secs);
                case 1:
                    return list([&] {
                        auto read = std::make_shared<TestItem>();
                        if (!item(*read)) return false;
                        read->node_id = stored_item_id(path, *read);
                        entry.items.push_back(std::move(read));
                        return true;
                    });
                case 2: return unsigned_field(stamp.size);
                case 3: return unsigned_field(stamp.mtime_ns);
                case 4: return unsigned_field(stamp.ctime_ns);
                default: return string(entry.fixtures);
            }
        });
        if (!all_of(seen, 0b11)) return false;
        // An entry without the full stamp (written by an older build) is kept but never reused.
        if (all_of(seen, 0b11100)) entry.stamp = stamp;
        return true;
    }

    bool text_list(std::vector<std::string>& out) {
        return list([&] { return string(out.emplace_back()); });
    }

    bool pair_list(std::vector<DepPair>& out) {
        return list([&] {
            std::vector<std::string> texts;
            if (!text_list(texts) || texts.size() != 2) return false;
            out.emplace_back(std::move(texts[0]), std::move(texts[1]));
            return true;
        });
    }

    bool item(TestItem& item) {
        std::string text;
        auto seen = fields(kItem, [&](std::size_t index) {
            switch (index) {
                case 0:
                    if (!string(text)) return false;
                    item.fn_name = SharedStr(std::move(text));
                    return true;
                case 1: {
                    Number n;
                    if (!number(n)) return false;
                    // Also "-0", which a JSON reader takes for a signed zero integer.
                    if (n.kind == NumberKind::Negative && n.signed_value == 0) n = Number{};
                    if (n.kind != NumberKind::Unsigned) return false;
                    item.lineno = n.unsigned_value;
                    return true;
                }
                case 2:
                    return list([&] {
                        if (!string(text)) return false;
                        item.markers.add(text);
                        return true;
                    });
                case 3:
                    if (peek() == 'n') return literal("null");
                    if (!string(text)) return false;
                    item.param_id = text;
                    return true;
                case 4: {
                    std::vector<DepPair> pairs;
                    if (!pair_list(pairs)) return false;
                    item.param_values.reserve(pairs.size());
                    for (auto& [n, v] : pairs) item.param_values.push_back({std::move(n), std::move(v)});
                    return true;
                }
                case 5:
                    item.is_async = peek() == 't';
                    return literal(item.is_async ? "true" : "false");
                case 6: return pair_list(item.fixture_deps);
                case 7: return pair_list(item.fixref_deps);
                default: return list([&] { return arranged(item.arranged.emplace_back()); });
            }
        });
        // fn_name, lineno, markers and param_values are required.
        return all_of(seen, 0b10111);
    }

    bool arranged(ArrangedEntry& entry) {
        std::string text;
        auto seen = fields(kArranged, [&](std::size_t index) {
            switch (index) {
                case 0:
                    if (!string(text)) return false;
                    if (text == "Type") {
                        entry.kind = ArrangedEntry::Kind::Type;
                        return true;
                    }
                    entry.kind = ArrangedEntry::Kind::Name;
                    return text == "Name";
                default: return string(entry.value);
            }
        });
        return all_of(seen, 0b11);
    }

    // A key the document keeps relative to the root directory ("./" and the rest), made absolute as
    // the run knows it. Other keys are taken as they are.
    void rooted(std::string& key) const {
        if (!root_.empty() && key.starts_with(kRootedPrefix)) key.replace(0, kRootedPrefix.size(), root_);
    }

    const char* p_;
    const char* end_;
    std::string_view root_;  // with its final separator; empty: keys are taken as they are
};

}  // namespace

std::optional<Document> read(std::string_view text, std::string_view root) { return Reader(text, root).document(); }

}  // namespace vornale::execution::cache_json
