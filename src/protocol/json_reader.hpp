// The strict JSON reader for worker lines. Worker output is untrusted, and the errors it gives are
// shown to users inside error outcomes, so the reader keeps members in order (duplicates too),
// classifies numbers exactly and reports where reading stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale::protocol {

struct Member;

struct Value {
    enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0;
    std::string text;
    std::vector<Value> array;
    std::vector<Member> object;

    // The rendering used in "invalid type" and "invalid value" messages: "integer `3`", "map", ...
    std::string describe() const;
    // First member of that name, or null.
    const Value* find(std::string_view name) const;
};

struct Member {
    std::string name;
    Value value;
};

struct ReadError {
    std::string message;
    std::optional<std::pair<std::size_t, std::size_t>> position;  // line, column (1-based)

    // "{message}" or "{message} at line {line} column {column}".
    std::string display() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Nesting limit: the outermost container is depth 1; a container reaching this depth fails.
inline constexpr int kMaxDepth = 128;

// A cursor over one line of text.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void skip_whitespace();
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool consume(char c);
    std::size_t offset() const { return pos_; }

    // One value of any kind; `depth` is the depth a container opened here would have.
    ReadResult<Value> value(int depth);
    ReadResult<std::string> string();
    // After a value: only JSON white space may follow.
    ReadResult<void> end();

    ReadError error(std::string message) const;
    ReadError error_here(std::string message) const;

private:
    ReadResult<Value> number();
    ReadResult<Value> literal(std::string_view word, Value value);
    ReadResult<Value> container(int depth, bool is_object);
    ReadResult<std::uint32_t> hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
};

// A whole line as one value followed only by white space.
ReadResult<Value> parse_value(std::string_view text);

// JSON text of a string: quotes, escapes for '"', '\\' and control characters, the rest as is.
void write_json_string(std::string& out, std::string_view text);
// "floating point" digits: the shortest text that reads back to the same double, with ".0" kept.
std::string format_float(double value);

}  // namespace vornale::protocol
