#include "core/text/utf8.hpp"
#include "core/text/terminal_line.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace vornale::text {

namespace {

// An escape sequence of a terminal line, at `pos` where an ESC stands: its bytes, and whether it is
// whole (a line cut or not yet ended may hold only its start).
struct Escape {
    std::size_t length;
    bool whole;
};

// A control sequence (CSI) runs to its final byte (0x40..0x7e). An escape string (OSC, as a window
// title or a hyperlink is set, and DCS, SOS, PM, APC) runs to its terminator, BEL or ST (ESC \),
// whatever it holds between: none of it is drawn. Any other escape is ESC, its intermediate bytes
// (0x20..0x2f, as in a character set's choice) and one byte more.
Escape escape_at(std::string_view s, std::size_t pos) noexcept {
    std::size_t j = pos + 1;
    if (j >= s.size()) return {s.size() - pos, false};
    const char kind = s[j];
    if (kind == '[') {
        ++j;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        return j < s.size() ? Escape{j + 1 - pos, true} : Escape{s.size() - pos, false};
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        for (++j; j < s.size(); ++j) {
            if (s[j] == '\a') return {j + 1 - pos, true};
            if (s[j] == '\x1b') {
                if (j + 1 >= s.size()) break;
                // ST ends the string; any other escape cuts it short, and starts on its own.
                return s[j + 1] == '\\' ? Escape{j + 2 - pos, true} : Escape{j - pos, true};
            }
        }
        return {s.size() - pos, false};
    }
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
    return j < s.size() ? Escape{j + 1 - pos, true} : Escape{s.size() - pos, false};
}

std::size_t escape_length(std::string_view s, std::size_t pos) noexcept { return escape_at(s, pos).length; }

}  // namespace

std::size_t sequence_length(std::string_view s) noexcept {
    if (s.empty()) return 0;
    utf8proc_int32_t cp = -1;
    // utf8proc refuses overlong forms, surrogates, code points past U+10FFFF and truncation.
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
    return n > 0 && cp >= 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::size_t> first_invalid(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        // Protocol lines are ASCII but for a few characters: eight bytes at a time while none has
        // its high bit set.
        while (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = sequence_length(s.substr(i));
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

bool is_valid(std::string_view s) noexcept { return !first_invalid(s); }

Decoded decode_at(std::string_view s, std::size_t pos) noexcept {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0 || cp < 0) return {U'\uFFFD', 1};
    return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

std::size_t previous_boundary(std::string_view s, std::size_t end) noexcept {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return start;
}

int char_width(char32_t cp) noexcept {
    if (is_control(cp)) return 0;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return w < 0 ? 0 : w;
}

std::size_t display_width(std::string_view s) noexcept {
    // Printable ASCII, as most names are, is a column a byte: no decoding needed.
    if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return s.size();
    std::size_t width = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = decode_at(s, i);
        width += static_cast<std::size_t>(char_width(cp));
        i += len;
    }
    return width;
}

std::size_t terminal_width(std::string_view s) noexcept {
    std::size_t width = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\x1b') {
            i += escape_length(s, i);
            continue;
        }
        auto [cp, len] = decode_at(s, i);
        width += static_cast<std::size_t>(char_width(cp));
        i += len;
    }
    return width;
}

std::string_view cut_to_width(std::string_view s, std::size_t columns) noexcept {
    std::size_t width = 0, i = 0;
    while (i < s.size()) {
        if (s[i] == '\x1b') {
            // Half an escape string would take what follows it (a line's end) for its own payload.
            const Escape e = escape_at(s, i);
            if (!e.whole) break;
            i += e.length;
            continue;
        }
        auto [cp, len] = decode_at(s, i);
        auto w = static_cast<std::size_t>(char_width(cp));
        if (width + w > columns) break;
        width += w;
        i += len;
    }
    return s.substr(0, i);
}

std::string_view cut_to_row(std::string_view s, std::size_t columns) noexcept {
    constexpr std::size_t kTabStop = 8;
    std::size_t column = 0, i = 0;
    while (i < s.size()) {
        if (s[i] == '\x1b') {
            // Half an escape string would take what follows it (a line's end) for its own payload.
            const Escape e = escape_at(s, i);
            if (!e.whole) break;
            i += e.length;
            continue;
        }
        auto [cp, len] = decode_at(s, i);
        if (cp == U'\b') {
            if (column > 0) --column;
            i += len;
            continue;
        }
        auto w = cp == U'\t' ? kTabStop - column % kTabStop : static_cast<std::size_t>(char_width(cp));
        if (column + w > columns) break;
        column += w;
        i += len;
    }
    return s.substr(0, i);
}

std::size_t rows_drawn(std::string_view s, std::size_t columns) noexcept {
    constexpr std::size_t kTabStop = 8;
    if (columns == 0) return 1;
    // `column` == `columns`: the last column was written, and the next character goes on a new row.
    std::size_t rows = 1, column = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\x1b') {
            i += escape_length(s, i);
            continue;
        }
        auto [cp, len] = decode_at(s, i);
        i += len;
        if (cp == U'\r') {
            column = 0;
        } else if (cp == U'\n') {
            ++rows;
            column = 0;
        } else if (cp == U'\t') {
            if (column < columns - 1) column = std::min((column / kTabStop + 1) * kTabStop, columns - 1);
        } else if (cp == U'\b') {
            column = column == 0 ? 0 : std::min(column, columns) - 1;
        } else if (auto w = static_cast<std::size_t>(char_width(cp)); w > 0) {
            if (column + w > columns) {
                ++rows;
                column = 0;
            }
            column += w;
        }
    }
    return rows;
}

bool moves_cursor(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\v' || s[i] == '\f') return true;
        if (s[i] != '\x1b' || i + 1 >= s.size()) continue;
        const std::size_t n = escape_length(s, i);
        const char kind = s[i + 1];
        if (kind == '[' && n >= 3) {
            // Up, down, forward, back, to a line, a column or a place; rows inserted, deleted or
            // scrolled; the screen erased; the place saved and restored.
            if (std::string_view("ABCDEFGHIJLMSTZadef`rsu").find(s[i + n - 1]) != std::string_view::npos) return true;
        } else if (n == 2 && std::string_view("78DEM").find(kind) != std::string_view::npos) {
            return true;
        }
        i += n - 1;
    }
    return false;
}

bool hyperlink_left_open(std::string_view s) noexcept {
    bool open = false;
    for (std::size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
        const Escape e = escape_at(s, i);
        const std::string_view sequence = s.substr(i, e.length);
        // OSC 8 ; params ; URI: an empty URI ends the link.
        if (e.whole && sequence.starts_with("\x1b]8;")) {
            const std::string_view body = sequence.substr(4);
            const std::size_t semicolon = body.find(';');
            const std::size_t end = body.find_first_of("\a\x1b", semicolon == std::string_view::npos ? 0 : semicolon);
            open = semicolon != std::string_view::npos && end != semicolon + 1;
        }
        i += e.length - 1;
    }
    return open;
}

bool leaves_attributes_on(std::string_view s) noexcept {
    bool on = false;
    for (std::size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
        std::size_t n = escape_length(s, i);
        std::string_view sequence = s.substr(i, n);
        if (sequence.size() < 3 || sequence[1] != '[' || sequence.back() != 'm') continue;
        // Each parameter in turn: 0 (or none) switches everything off, any other switches something on.
        std::string_view params = sequence.substr(2, sequence.size() - 3);
        std::size_t start = 0;
        while (true) {
            std::size_t end = params.find(';', start);
            std::string_view param = params.substr(start, end == std::string_view::npos ? params.npos : end - start);
            on = param.find_first_not_of('0') != std::string_view::npos;
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return on;
}

std::string attributes_after(std::string_view before, std::string_view s) {
    constexpr std::size_t kMostKept = 512;
    std::string kept(before);
    for (std::size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
        std::string_view sequence = s.substr(i, escape_length(s, i));
        if (sequence.size() < 3 || sequence[1] != '[' || sequence.back() != 'm') continue;
        // A sequence that ends with everything off leaves nothing to repeat; any other adds to what
        // is on (it may switch some of it off again, which repeating it does too).
        if (!leaves_attributes_on(sequence)) kept.clear();
        else kept += sequence;
    }
    if (kept.size() > kMostKept) {
        const std::size_t from = kept.find('\x1b', kept.size() - kMostKept);
        kept.erase(0, from == std::string::npos ? kept.size() : from);
    }
    return kept;
}

}  // namespace vornale::text
