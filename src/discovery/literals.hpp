// Values of Python literals as written in source: string bodies and numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornale::discovery::literals {

struct StringPrefix {
    bool raw = false;
    bool bytes = false;
    bool format = false;    // f
    bool template_ = false;  // t
    bool unicode = false;   // u
    bool valid = true;      // a combination Python accepts
};

// The prefix letters before the opening quote.
StringPrefix parse_prefix(std::string_view letters);

// Appends the value of a string body (between the quotes) to `out`. Newlines are normalised
// (CRLF and CR become LF). False when an escape is malformed (Python rejects the file then).
bool decode_string_body(std::string_view body, const StringPrefix& prefix, std::string& out);

struct Number {
    enum Kind { Int, Float, Complex } kind = Int;
    double value = 0.0;
};

// An integer, float or imaginary literal; absent when Python would reject it (a legacy octal
// such as 0777, an `L` suffix, misplaced underscores).
std::optional<Number> parse_number(std::string_view text);

}  // namespace vornale::discovery::literals
