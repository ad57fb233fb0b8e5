// White space as Unicode defines it, over UTF-8 bytes: the ASCII space characters plus the
// multi-byte ones (NEL, NBSP, OGHAM SPACE MARK, the U+2000 block, line and paragraph separators,
// narrow and medium mathematical spaces, ideographic space).
#pragma once

#include <cstddef>
#include <string_view>

namespace vornale::text {

// The byte length of the white-space character starting at `i`, or 0 when there is none.
inline std::size_t unicode_space_len(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
        return 3;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

}  // namespace vornale::text
