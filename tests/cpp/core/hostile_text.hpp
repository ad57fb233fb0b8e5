// Strings that break text handling, shared by the tests of every place that decodes or measures
// text: each of them must agree with the one UTF-8 module.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vornale::testing {

struct HostileText {
    const char* name;
    std::string_view bytes;
    std::optional<std::size_t> first_invalid;  // none: well-formed UTF-8
    std::size_t width;                         // terminal columns; a bad byte shows as one U+FFFD
};

inline const std::vector<HostileText>& hostile_texts() {
    using namespace std::string_view_literals;
    static const std::vector<HostileText> table = {
        {"ascii", "test_a"sv, std::nullopt, 6},
        {"two-byte", "caf\xC3\xA9"sv, std::nullopt, 4},
        {"overlong two-byte slash", "a\xC0\xAF"sv, 1, 3},
        {"overlong two-byte C1", "\xC1\xBF"sv, 0, 2},
        {"overlong three-byte", "\xE0\x80\xAF"sv, 0, 3},
        {"overlong four-byte", "\xF0\x80\x80\xAF"sv, 0, 4},
        {"high surrogate", "x\xED\xA0\x80"sv, 1, 4},
        {"low surrogate", "\xED\xBF\xBF"sv, 0, 3},
        {"past U+10FFFF", "\xF4\x90\x80\x80"sv, 0, 4},
        {"lead byte F5", "\xF5\x80\x80\x80"sv, 0, 4},
        {"last code point", "\xF4\x8F\xBF\xBF"sv, std::nullopt, 1},
        {"stray continuation", "ab\x80"sv, 2, 3},
        {"truncated three-byte", "ab\xE2\x82"sv, 2, 4},
        {"truncated before ascii", "\xE2\x82z"sv, 0, 3},
        {"wide", "\xE6\x97\xA5\xE6\x9C\xAC"sv, std::nullopt, 4},
        {"wide emoji", "ok\xF0\x9F\x98\x80"sv, std::nullopt, 4},
        {"hourglass", "\xE2\x8F\xB3"sv, std::nullopt, 2},
        {"combining acute", "e\xCC\x81t\xCC\x81"sv, std::nullopt, 2},
        {"zero-width space and joiner", "a\xE2\x80\x8B" "b\xE2\x80\x8D" "c"sv, std::nullopt, 3},
        {"byte order mark", "\xEF\xBB\xBFx"sv, std::nullopt, 1},
        {"controls", "a\tb\x7f" "c\xC2\x85"sv, std::nullopt, 3},
    };
    return table;
}

}  // namespace vornale::testing
