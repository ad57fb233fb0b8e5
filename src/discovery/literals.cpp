/*
 * Turns the source spelling of Python string and number literals into values, with no state kept
 * between calls. For strings, the flags read from the prefix letters steer the body decoder: raw
 * switches escapes off, and bytes changes what numeric escapes produce. The decoder does not look
 * at the valid flag, so a caller has to check that itself. For numbers, the text is tried against
 * one form after another, and the order matters because the forms share letters. Each form is
 * checked in full before conversion, so the conversions themselves test nothing.
 */
#include "discovery/literals.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace vornale::discovery::literals {

// Letters may come in either case and any order. A repeated letter clears valid, because its flag
// is already set when it is met again.
StringPrefix parse_prefix(std::string_view letters) {
    StringPrefix p;
    for (char c : letters) {
        switch (std::tolower(static_cast<unsigned char>(c))) {
            case 'r': p.valid &= !p.raw; p.raw = true; break;
            case 'b': p.valid &= !p.bytes; p.bytes = true; break;
            case 'f': p.valid &= !p.format; p.format = true; break;
            case 't': p.valid &= !p.template_; p.template_ = true; break;
            case 'u': p.valid &= !p.unicode; p.unicode = true; break;
            default: p.valid = false; break;
        }
    }
    // Raw is left out of the count because it combines with b, f and t: "rb" counts 1 and stays
    // valid, "bf" counts 2 and does not. It does not combine with u, hence the separate test.
    int kinds = p.bytes + p.format + p.template_ + p.unicode;
    if (kinds > 1 || (p.unicode && p.raw)) p.valid = false;
    return p;
}

namespace {

// Expects cp to be at most 0x10FFFF, which the callers ensure. For example 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The -1 for a non-digit lets callers validate and convert with the same call.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends raw text with newlines normalised.
void append_text(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            // Skips the LF of a CRLF pair, so the pair yields one newline and not two.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
}

}  // namespace

// Copies the runs between backslashes and handles one escape per round. On false, out still holds
// whatever was appended before the malformed escape.
bool decode_string_body(std::string_view body, const StringPrefix& prefix, std::string& out) {
    if (prefix.raw) {
        // A raw body keeps its backslashes, but its line endings are still normalised.
        append_text(out, body);
        return true;
    }
    std::size_t i = 0;
    const std::size_t n = body.size();
    while (i < n) {
        std::size_t bs = body.find('\\', i);
        if (bs == std::string_view::npos) {
            append_text(out, body.substr(i));
            break;
        }
        append_text(out, body.substr(i, bs - i));
        i = bs + 1;
        if (i >= n) {
            out += '\\';
            break;
        }
        char c = body[i++];
        switch (c) {
            // A backslash before a line break joins the lines: neither is emitted. The CR case
            // also consumes a following LF, which would otherwise show up as a newline.
            case '\n': break;
            case '\r':
                if (i < n && body[i] == '\n') ++i;
                break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                // Exactly two hex digits are required; the length test comes first so that the
                // reads stay inside the body.
                if (i + 2 > n || hex_value(body[i]) < 0 || hex_value(body[i + 1]) < 0) return false;
                std::uint32_t v = hex_value(body[i]) * 16 + hex_value(body[i + 1]);
                i += 2;
                // In bytes \xe9 is the single byte E9; in text it is a code point, written as C3
                // A9.
                if (prefix.bytes) out += static_cast<char>(v);
                else append_utf8(out, v);
                break;
            }
            case 'u':
            case 'U': {
                // These escapes have no meaning in bytes, so the backslash and letter are kept and
                // the digits follow as ordinary text.
                if (prefix.bytes) {
                    out += '\\';
                    out += c;
                    break;
                }
                std::size_t len = c == 'u' ? 4 : 8;
                if (i + len > n) return false;
                // Eight hex digits fill 32 bits exactly, so v cannot wrap before the range check
                // below.
                std::uint32_t v = 0;
                for (std::size_t k = 0; k < len; ++k) {
                    int h = hex_value(body[i + k]);
                    if (h < 0) return false;
                    v = v * 16 + static_cast<std::uint32_t>(h);
                }
                if (v > 0x10FFFF) return false;
                i += len;
                append_utf8(out, v);
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    std::uint32_t v = static_cast<std::uint32_t>(c - '0');
                    // Takes up to two more octal digits. \777 is 511: text gets U+01FF, bytes keep
                    // the low eight bits, FF.
                    for (int k = 0; k < 2 && i < n && body[i] >= '0' && body[i] <= '7'; ++k)
                        v = v * 8 + static_cast<std::uint32_t>(body[i++] - '0');
                    if (prefix.bytes) out += static_cast<char>(v & 0xFF);
                    else append_utf8(out, v);
                } else {
                    // Unknown escapes (and \N{...}, which needs the Unicode name table) stay as written.
                    out += '\\';
                    // Steps back so the character after the backslash is copied with the next run
                    // of plain text.
                    --i;
                }
                break;
        }
    }
    return true;
}

namespace {

// Digits with single underscores between them, every digit accepted by `ok`.
bool digits_ok(std::string_view s, int (*ok)(int)) {
    // Ruling out a trailing underscore here is also what keeps the s[i + 1] read below in bounds.
    if (s.empty() || s.front() == '_' || s.back() == '_') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (s[i + 1] == '_') return false;
        } else if (!ok(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

int is_dec(int c) { return c >= '0' && c <= '9'; }
int is_oct(int c) { return c >= '0' && c <= '7'; }
int is_bin(int c) { return c == '0' || c == '1'; }
int is_hex(int c) { return std::isxdigit(c); }

std::string strip_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// A decimal float body: digitpart? ("." digitpart?)? (e [+-]? digitpart)?
bool float_ok(std::string_view s) {
    std::size_t e = s.find_first_of("eE");
    std::string_view mant = s.substr(0, e);
    std::size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
    // One side of the dot may be empty, as in "1." or ".5", but not both. A second dot ends up in
    // the fraction and fails its digit check.
    if (ip.empty() && fp.empty()) return false;
    if (!ip.empty() && !digits_ok(ip, is_dec)) return false;
    if (!fp.empty() && !digits_ok(fp, is_dec)) return false;
    if (e != std::string_view::npos) {
        std::string_view ex = s.substr(e + 1);
        if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) ex.remove_prefix(1);
        if (!digits_ok(ex, is_dec)) return false;
    }
    return true;
}

}  // namespace

std::optional<Number> parse_number(std::string_view text) {
    Number num;
    // The common case: a short plain decimal integer.
    if (!text.empty() && text.size() <= 15 && (text[0] != '0' || text.size() == 1)) {
        std::uint64_t v = 0;
        bool plain = true;
        for (char c : text) {
            if (c < '0' || c > '9') {
                plain = false;
                break;
            }
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (plain) {
            num.value = static_cast<double>(v);
            return num;
        }
    }
    // Tested before the other forms because an imaginary literal may have a dot, an exponent or
    // leading zeros: "010j" is 10j, while "010" is refused below.
    if (!text.empty() && (text.back() == 'j' || text.back() == 'J')) {
        text.remove_suffix(1);
        if (!float_ok(text)) return std::nullopt;
        num.kind = Number::Complex;
        num.value = std::strtod(strip_underscores(text).c_str(), nullptr);
        return num;
    }
    // Has to precede the float test, since hex digits can include e, as in 0x1e.
    if (text.size() > 1 && text[0] == '0' && std::isalpha(static_cast<unsigned char>(text[1]))) {
        char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
        std::string_view d = text.substr(2);
        // One underscore may follow the base letter, as in 0x_ff; a second is still in front and
        // fails digits_ok.
        if (!d.empty() && d.front() == '_') d.remove_prefix(1);
        int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
        if (base == 0) return std::nullopt;
        if (!digits_ok(d, base == 16 ? is_hex : base == 8 ? is_oct : is_bin)) return std::nullopt;
        // Summing in a double means a long literal loses precision instead of wrapping around.
        double v = 0;
        for (char c : d)
            if (c != '_') v = v * base + hex_value(c);
        num.value = v;
        return num;
    }
    if (text.find_first_of(".eE") != std::string_view::npos) {
        if (!float_ok(text)) return std::nullopt;
        num.kind = Number::Float;
        num.value = std::strtod(strip_underscores(text).c_str(), nullptr);
        return num;
    }
    if (!digits_ok(text, is_dec)) return std::nullopt;
    std::string digits = strip_underscores(text);
    // A decimal integer may not start with 0 unless it is all zeros.
    if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos)
        return std::nullopt;
    num.value = std::strtod(digits.c_str(), nullptr);
    return num;
}

}  // namespace vornale::discovery::literals
