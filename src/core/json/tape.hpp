// A MessagePack document read as a flat list of its values, arrays standing as their length, so
// that a reader walks it with a cursor instead of building a tree of nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornale::json_tape {

struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Text, Bytes, Array };
    Kind kind = Kind::Null;
    std::uint64_t number = 0;  // Unsigned, Bool (0 or 1), Signed (two's complement), Array (its length)
    double real = 0.0;
    std::string text;
    std::vector<std::uint8_t> bytes;
};

// Reads the document into `values` (cleared first, its storage reused). False when the bytes are
// not one well-formed document, or hold a map (none of these documents has one). With `limit`,
// reading stops after that many values and the start read so far counts as read.
bool read_msgpack(std::string_view bytes, std::vector<Value>& values, std::size_t limit = 0);

// Walks the values in order; each step checks the kind, and any mismatch leaves the cursor failed
// for good, so a reader checks `ok()` once at the end.
class Cursor {
public:
    explicit Cursor(std::vector<Value>& values) : values_(values) {}

    // The next value is an array: its length.
    std::size_t array();
    std::uint64_t number();
    double real();
    bool boolean();
    // Takes the text out of the value.
    std::string text();
    std::vector<std::uint8_t> bytes();
    // Whether the next value is null; it is passed over when it is.
    bool null();

    bool ok() const noexcept { return ok_; }
    bool at_end() const noexcept { return at_ == values_.size(); }
    void fail() noexcept { ok_ = false; }

private:
    Value* next(Value::Kind kind);
    std::vector<Value>& values_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace vornale::json_tape
