// UTF-8 for the whole program: validation (what the command line, the worker reader and the
// collector accept), decoding with a replacement character, and terminal columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale::text {

inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes of the well-formed sequence that starts `s`, or 0: overlong forms, surrogates, code points
// past U+10FFFF, stray continuation bytes and truncated sequences are not well-formed.
std::size_t sequence_length(std::string_view s) noexcept;
// Offset of the first byte that does not start a well-formed sequence.
std::optional<std::size_t> first_invalid(std::string_view s) noexcept;
bool is_valid(std::string_view s) noexcept;

// `s` with each byte that starts no well-formed sequence replaced by `replace(byte)`.
template <class Replace>
std::string replace_invalid(std::string_view s, Replace replace) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : sequence_length(s.substr(i));
        if (n == 0) {
            out += replace(static_cast<unsigned char>(s[i]));
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// `s` with each such byte replaced by U+FFFD.
inline std::string lossy(std::string_view s) {
    return replace_invalid(s, [](unsigned char) { return kReplacement; });
}

struct Decoded {
    char32_t cp;
    std::size_t len;
    // A byte outside any well-formed sequence (an encoded U+FFFD is three bytes long).
    bool invalid() const noexcept { return len == 1 && cp == U'\uFFFD'; }
};
// The code point at byte offset `pos`; a byte that starts no well-formed sequence reads as U+FFFD of
// length 1, so a scan always makes progress.
Decoded decode_at(std::string_view s, std::size_t pos) noexcept;

// Start of the character that ends at `end` (> 0), looking back at most four bytes.
std::size_t previous_boundary(std::string_view s, std::size_t end) noexcept;

constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

// Terminal columns of one code point: 2 for wide ones, 0 for combining marks, zero-width ones and
// control characters, as utf8proc tells.
int char_width(char32_t cp) noexcept;
// Columns of `s`, each byte outside a well-formed sequence taking one (it shows as U+FFFD).
std::size_t display_width(std::string_view s) noexcept;
// Columns of a line meant for a terminal: ANSI escape sequences take none.
std::size_t terminal_width(std::string_view s) noexcept;
// The longest prefix of a terminal line that fits in `columns`: cut between characters only,
// escape sequences kept whole, zero-width characters kept with the character before them.
std::string_view cut_to_width(std::string_view s, std::size_t columns) noexcept;
// The same for a line drawn from the first column of a row, measured as the terminal draws it: a tab
// moves on to the next multiple of 8 and a backspace one column back. What fits never wraps.
std::string_view cut_to_row(std::string_view s, std::size_t columns) noexcept;
// How many rows a line written from the first column of a row takes on a terminal `columns` wide,
// which wraps it where it would pass the last column (tabs stop at the last column, never wrap).
std::size_t rows_drawn(std::string_view s, std::size_t columns) noexcept;
// Whether a terminal line leaves a colour or another text attribute switched on after its end.
bool leaves_attributes_on(std::string_view s) noexcept;
// The colour and attribute sequences that bring a terminal from its defaults to where `before` (such
// sequences) and then the line `s` leave it: empty once everything is off again. Only the latest
// sequences are kept when very many pile up with nothing switched off between them.
std::string attributes_after(std::string_view before, std::string_view s);

}  // namespace vornale::text
