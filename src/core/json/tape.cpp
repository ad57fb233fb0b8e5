#include "core/json/tape.hpp"

#include <nlohmann/json.hpp>

namespace vornale::json_tape {

namespace {

using json = nlohmann::json;
using Kind = Value::Kind;

// Arrays nested deeper than this are refused: no document of ours comes near it.
constexpr std::size_t kMaxDepth = 128;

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
    // The reader underneath descends one call per level: an array that holds something is refused
    // once kMaxDepth arrays are open around it, before the reader goes down into it.
    bool start_array(std::size_t length) {
        if (length > 0 && depth_ == kMaxDepth) return false;
        ++depth_;
        return add(Kind::Array, length);
    }
    bool end_array() {
        --depth_;
        return true;
    }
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
    std::size_t depth_ = 0;
    bool stopped_ = false;
};

}  // namespace

bool read_msgpack(std::string_view bytes, std::vector<Value>& values, std::size_t limit) {
    // Earlier values keep their storage for reuse; only the count read this time is kept. A length
    // the bytes cannot hold ends at their end: the reader underneath reserves nothing by it.
    Recorder recorder(values, limit);
    bool read = json::sax_parse(bytes.begin(), bytes.end(), &recorder, json::input_format_t::msgpack, true);
    read = read || recorder.stopped();
    values.resize(read ? recorder.count() : 0);
    return read;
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
