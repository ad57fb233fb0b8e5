/*
 * Classifies, encodes and trims text by code point instead of by byte. Categories come from
 * utf8proc, white space is a fixed list of code points, and trimming decodes one character at a
 * time from each end.
 */
#include "query/text.hpp"

#include <utf8proc.h>

#include "core/text/utf8.hpp"

namespace vornale::query {

std::string encode_utf8(char32_t cp) {
    // The last Unicode code point is 0x10FFFF; a larger value becomes the replacement text.
    if (cp > 0x10FFFF) return std::string(text::kReplacement);
    std::string out;
    text::append_utf8(out, static_cast<std::uint32_t>(cp));
    return out;
}

bool is_alphanumeric(char32_t cp) noexcept {
    if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        // Letter numbers such as Ⅷ and other numbers such as ² count too, not just decimal digits.
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = text::decode_at(text, begin);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    // Stops at `begin`, so a text of nothing but white space gives an empty view.
    while (end > begin) {
        std::size_t start = text::previous_boundary(text, end);
        auto [cp, len] = text::decode_at(text, start);
        // The character decoded at `start` must end exactly at `end`; if it does not, the bytes
        // there are kept.
        if (start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vornale::query
