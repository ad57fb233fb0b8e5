// Small builders for argument definitions, shared by the grammar files.
#pragma once

#include <charconv>
#include <string>

#include "config/cli/parser.hpp"
#include "config/enums.hpp"

namespace vornale::config::cli::build {

// Builds argument definitions in steps: flag, value and positional make a fresh Arg of their kind,
// and the other helpers take an Arg by value, change it and return it, so calls can be nested.
// Numbers are handled by a pair of functions: check_unsigned is attached as the validator, and
// read_unsigned converts text that has passed it.
inline parser::Arg flag(std::string id, std::string long_name, std::string help, std::string heading = "") {
    parser::Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.kind = parser::ArgKind::Flag;
    a.help = std::move(help);
    a.heading = std::move(heading);
    return a;
}

inline parser::Arg value(std::string id, std::string long_name, std::string value_name, std::string help,
                         std::string heading = "") {
    // Starts as a flag and then overrides the kind, so the common members are filled in one place.
    parser::Arg a = flag(std::move(id), std::move(long_name), std::move(help), std::move(heading));
    a.kind = parser::ArgKind::Value;
    a.value_name = std::move(value_name);
    return a;
}

inline parser::Arg positional(std::string id, std::string value_name, std::string help, bool multiple,
                              bool required = false) {
    parser::Arg a;
    a.id = std::move(id);
    a.kind = parser::ArgKind::Positional;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.multiple = multiple;
    a.required = required;
    return a;
}

template <class E>
parser::Arg with_values(parser::Arg a) {
    for (const auto& v : possible_values<E>()) a.possible_values.push_back({std::string(v.name), std::string(v.help)});
    return a;
}

// Only the kind and the bare value change; a value name and listed values set earlier stay.
inline parser::Arg attached(parser::Arg a, std::string bare) {
    a.kind = parser::ArgKind::AttachedValue;
    a.bare_value = std::move(bare);
    return a;
}

inline parser::Arg with_short(parser::Arg a, char s) {
    a.short_name = s;
    return a;
}

// Unsigned 64-bit decimal with an optional "+".
inline std::optional<std::string> check_unsigned(std::string_view text) {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty()) return std::string("expected an unsigned integer, got an empty number");
    for (char c : digits)
        if (c < '0' || c > '9') return std::string("expected an unsigned integer (decimal digits only)");
    std::uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The text holds digits only by now, so what fails here is size: 18446744073709551615 passes
    // and 18446744073709551616 does not.
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return std::string("number too large to fit in an unsigned 64-bit integer");
    return std::nullopt;
}

// Reports no error: text that check_unsigned refuses gives 0 or just its leading digits, so the
// check must come first. "+12" gives 12.
inline std::uint64_t read_unsigned(std::string_view text) {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    std::uint64_t out = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return out;
}

inline parser::Arg unsigned_value(parser::Arg a) {
    a.validator = check_unsigned;
    return a;
}

}  // namespace vornale::config::cli::build
