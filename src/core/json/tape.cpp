#include "core/json/tape.hpp"

#include <nlohmann/json.hpp>

namespace vornale::json_tape {

namespace {

using json = nlohmann::json;
using Kind = Value::Kind;

// nlohmann's event interface, each event one value on the list.
class Recorder {
public:
    Recorder(std::vector<Value>& values, std::size_t limit) : values_(values), limit_(limit) {}
    bool stopped() const noexcept { return stopped_; }
    std::size_t count() const noexcept { return count_; }

    bool null() { return add(Kind::Null); }
    bool boolean(bool v) { return add(Kind::Bool, v ? 1 : 0); }
    bool number_integer(json::number_integer_t v) { return add(Kind::Signed, static_cast<std::uint64_t>(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return add(Kind::Unsigned, v); }
    bool number_float(json::number_float_t v, const json::string_t&) {
        if (!add(Kind::Float)) return false;
        last().real = v;
        return true;
    }
    bool string(json::string_t& v) {
        if (!add(Kind::Text)) return false;
        last().text = std::move(v);
        return true;
    }
    bool binary(json::binary_t& v) {
        if (!add(Kind::Bytes)) return false;
        last().bytes = std::move(static_cast<std::vector<std::uint8_t>&>(v));
        return true;
    }
    bool start_object(std::size_t) { return false; }
    bool key(json::string_t&) { return false; }
    bool end_object() { return false; }
    bool start_array(std::size_t length) { return add(Kind::Array, length); }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // The value just added (the list may be longer: it keeps storage from an earlier document).
    Value& last() { return values_[count_ - 1]; }

    bool add(Kind kind, std::uint64_t number = 0) {
        if (limit_ != 0 && count_ == limit_) {
            stopped_ = true;
            return false;
        }
        if (count_ == values_.size()) values_.emplace_back();
        Value& v = values_[count_++];
        v.kind = kind;
        v.number = number;
        return true;
    }

    std::vector<Value>& values_;
    std::size_t count_ = 0;
    std::size_t limit_;
    bool stopped_ = false;
};

// Arrays nested deeper than this are refused: no document of ours comes near it, and the reader
// underneath descends one call per level.
constexpr std::size_t kMaxDepth = 128;

std::uint64_t big_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Walks the document's structure without reading it, iteratively: true when its arrays nest at
// most kMaxDepth deep and every length it declares fits in the bytes that are left (maps and the
// reserved byte are refused here too). Past `limit` values (when not 0) nothing more is looked at,
// since nothing more is read.
bool within_bounds(std::string_view bytes, std::size_t limit) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    std::size_t values = 0;
    // Elements still to come in each open array, innermost last.
    std::vector<std::uint64_t> open;
    auto take = [&](std::uint64_t n) {
        if (n > size - at) return false;
        at += static_cast<std::size_t>(n);
        return true;
    };
    // Reads an n-byte length and steps over that many bytes (plus `extra` before them).
    auto sized = [&](std::size_t n, std::size_t extra) {
        if (n > size - at) return false;
        std::uint64_t len = big_endian(p + at, n);
        at += n;
        return take(extra) && take(len);
    };
    do {
        if (limit != 0 && values == limit) return true;
        if (at >= size) return false;
        unsigned char b = p[at++];
        ++values;
        bool ok = true;
        std::uint64_t elements = 0;
        bool array = false;
        if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
        } else if (b >= 0x90 && b <= 0x9f) {
            array = true;
            elements = b & 0x0f;
        } else if (b >= 0xa0 && b <= 0xbf) {
            ok = take(b & 0x1f);
        } else {
            switch (b) {
                case 0xc4: ok = sized(1, 0); break;
                case 0xc5: ok = sized(2, 0); break;
                case 0xc6: ok = sized(4, 0); break;
                case 0xc7: ok = sized(1, 1); break;
                case 0xc8: ok = sized(2, 1); break;
                case 0xc9: ok = sized(4, 1); break;
                case 0xca: ok = take(4); break;
                case 0xcb: ok = take(8); break;
                case 0xcc: case 0xd0: ok = take(1); break;
                case 0xcd: case 0xd1: ok = take(2); break;
                case 0xce: case 0xd2: ok = take(4); break;
                case 0xcf: case 0xd3: ok = take(8); break;
                case 0xd4: ok = take(2); break;
                case 0xd5: ok = take(3); break;
                case 0xd6: ok = take(5); break;
                case 0xd7: ok = take(9); break;
                case 0xd8: ok = take(17); break;
                case 0xd9: ok = sized(1, 0); break;
                case 0xda: ok = sized(2, 0); break;
                case 0xdb: ok = sized(4, 0); break;
                case 0xdc:
                case 0xdd: {
                    std::size_t n = b == 0xdc ? 2 : 4;
                    if (n > size - at) return false;
                    elements = big_endian(p + at, n);
                    at += n;
                    array = true;
                    break;
                }
                default: return false;  // a map, or the byte MessagePack never uses
            }
        }
        if (!ok) return false;
        if (!open.empty()) --open.back();
        if (array && elements > 0) {
            if (open.size() == kMaxDepth) return false;
            open.push_back(elements);
        }
        while (!open.empty() && open.back() == 0) open.pop_back();
    } while (!open.empty());
    return true;
}

}  // namespace

bool read_msgpack(std::string_view bytes, std::vector<Value>& values, std::size_t limit) {
    if (!within_bounds(bytes, limit)) {
        values.clear();
        return false;
    }
    // Earlier values keep their storage for reuse; only the count read this time is kept.
    Recorder recorder(values, limit);
    bool read = json::sax_parse(bytes.begin(), bytes.end(), &recorder, json::input_format_t::msgpack, true);
    values.resize(recorder.count());
    return read || recorder.stopped();
}

Value* Cursor::next(Kind kind) {
    if (!ok_ || at_ >= values_.size() || values_[at_].kind != kind) {
        ok_ = false;
        return nullptr;
    }
    return &values_[at_++];
}

std::size_t Cursor::array() {
    Value* v = next(Kind::Array);
    return v ? static_cast<std::size_t>(v->number) : 0;
}

std::uint64_t Cursor::number() {
    Value* v = next(Kind::Unsigned);
    return v ? v->number : 0;
}

double Cursor::real() {
    Value* v = next(Kind::Float);
    return v ? v->real : 0.0;
}

bool Cursor::boolean() {
    Value* v = next(Kind::Bool);
    return v && v->number != 0;
}

std::string Cursor::text() {
    Value* v = next(Kind::Text);
    return v ? std::move(v->text) : std::string();
}

std::vector<std::uint8_t> Cursor::bytes() {
    Value* v = next(Kind::Bytes);
    return v ? std::move(v->bytes) : std::vector<std::uint8_t>();
}

bool Cursor::null() {
    if (!ok_ || at_ >= values_.size() || values_[at_].kind != Kind::Null) return false;
    ++at_;
    return true;
}

}  // namespace vornale::json_tape
