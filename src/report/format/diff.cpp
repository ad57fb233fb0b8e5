/*
 * Turns two unequal texts into display lines for a failed comparison. fmt_diff picks the form: two
 * collection reprs are first spread to one element per line by pretty_print_collection and then go
 * to fmt_multi_line_diff, texts with a line feed go there directly, and the rest get the two-line
 * left/right form. The line diff itself is computed by diff_lines, which works on lines that still
 * carry their line feed. fmt_field_diffs stands apart and lays out differences already found per
 * field. The functions keep no state between calls.
 */
#include "report/format/diff.hpp"

#include <algorithm>

#include <dtl/dtl.hpp>

#include "core/colors.hpp"
#include "core/text/utf8.hpp"

namespace vornale::report::format {

namespace {

// Each piece keeps its line feed: "a\nb" gives "a\n" and "b", while "a\n" gives one piece and an
// empty text none. A last line with a line feed therefore compares unequal to the same line
// without one.
std::vector<std::string> split_keep_newlines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, nl + 1 - start));
        start = nl + 1;
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// substr clamps to the length of s, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Number of leading Unicode scalar values two UTF-8 texts share.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
    std::size_t i = 0, chars = 0;
    while (i < a.size() && i < b.size()) {
        auto c = static_cast<unsigned char>(a[i]);
        // The lead byte gives the length of the sequence; a byte that is no valid lead counts as
        // one character, so the loop still advances.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // Compares whole characters: "é" (C3 A9) and "è" (C3 A8) share their first byte but add
        // nothing to the count. A sequence cut off by the end of either text also stops the loop.
        if (i + len > a.size() || i + len > b.size() || a.substr(i, len) != b.substr(i, len)) break;
        i += len;
        ++chars;
    }
    return chars;
}

}  // namespace

std::vector<DiffLine> diff_lines(std::string_view left, std::string_view right) {
    std::vector<std::string> a = split_keep_newlines(left), b = split_keep_newlines(right);
    dtl::Diff<std::string, std::vector<std::string>> differ(a, b);
    differ.compose();
    std::vector<DiffLine> out;
    // Changes wait here until the next common line, so a region whose edit script mixes deletions
    // and insertions still comes out as two runs.
    std::vector<DiffLine> deleted, inserted;
    auto flush_region = [&] {
        for (auto& d : deleted) out.push_back(std::move(d));
        for (auto& d : inserted) out.push_back(std::move(d));
        deleted.clear();
        inserted.clear();
    };
    for (const auto& [line, info] : differ.getSes().getSequence()) {
        switch (info.type) {
            case dtl::SES_COMMON:
                flush_region();
                out.push_back({LineTag::Equal, line});
                break;
            case dtl::SES_DELETE: deleted.push_back({LineTag::Delete, line}); break;
            case dtl::SES_ADD: inserted.push_back({LineTag::Insert, line}); break;
        }
    }
    // A change at the very end has no common line after it to trigger the flush.
    flush_region();
    return out;
}

std::string fmt_multi_line_diff(std::string_view left, std::string_view right, bool color) {
    std::string out;
    for (const auto& [tag, raw] : diff_lines(left, right)) {
        std::string_view text = raw;
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        switch (tag) {
            case LineTag::Equal: out += colors::color_dim("  " + std::string(text), color); break;
            case LineTag::Delete: out += colors::color_fail("- " + std::string(text), color); break;
            case LineTag::Insert: out += colors::color_pass("+ " + std::string(text), color); break;
        }
        out += '\n';
    }
    return out;
}

// Accepts a text by its outer brackets alone; the inside is not checked for balance. A text
// containing "..." is refused, since an elided repr does not show all its elements.
bool is_collection_repr(std::string_view t) {
    if (t.size() < 2 || t.find("...") != std::string_view::npos) return false;
    // Looks through the 10-character "frozenset(" and the final ")": "frozenset({1})" is judged by
    // "{1}". The empty "frozenset()" has 11 characters and is not worth spreading.
    if (t.size() > 10 && starts_with(t, "frozenset(") && ends_with(t, ")")) {
        if (t.size() == 11) return false;
        t = t.substr(10, t.size() - 11);
        if (t.size() < 2) return false;
    }
    char open = t.front(), close = t.back();
    return (open == '(' && close == ')') || (open == '[' && close == ']') || (open == '{' && close == '}');
}

// Splits at top-level commas and puts each element on its own line, indented by two and followed
// by a comma. "[1, (2, 3), 'a,b']" becomes "[", "  1,", "  (2, 3),", "  'a,b',", "]". Nested
// collections stay on one line, and an empty one is returned unchanged.
std::string pretty_print_collection(std::string_view t) {
    // The prefix plus a closing bracket make at least 11 characters, so the length passed on
    // cannot wrap below zero.
    if (t.size() >= 10 && starts_with(t, "frozenset(") && t != "frozenset(" && ends_with(t, ")"))
        return "frozenset(" + pretty_print_collection(t.substr(10, t.size() - 11)) + ")";
    if (t.size() < 2) return std::string(t);
    char open = t.front(), close = t.back();
    std::string_view body = trim(t.substr(1, t.size() - 2));
    if (body.empty()) return std::string(t);

    std::vector<std::string_view> elements;
    int depth = 0;
    bool in_single = false, in_double = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (in_single || in_double) {
            // Skips the escaped character, so the quote in \' does not end the string.
            if (c == '\\') ++i;
            else if (in_single && c == '\'') in_single = false;
            else if (in_double && c == '"') in_double = false;
            continue;
        }
        switch (c) {
            case '\'': in_single = true; break;
            case '"': in_double = true; break;
            case '(': case '[': case '{': ++depth; break;
            // Held at zero so that a stray closing bracket cannot push the depth negative and keep
            // later commas from splitting.
            case ')': case ']': case '}': depth = std::max(0, depth - 1); break;
            case ',':
                if (depth == 0) {
                    elements.push_back(trim(body.substr(start, i - start)));
                    start = i + 1;
                }
                break;
            default: break;
        }
    }
    // After a trailing comma, as in "(1,)", nothing is left here and no empty element is added.
    if (start < body.size()) {
        auto rest = trim(body.substr(start));
        if (!rest.empty()) elements.push_back(rest);
    }
    std::string out(1, open);
    out += '\n';
    for (auto e : elements) {
        out += "  ";
        out += e;
        out += ",\n";
    }
    out += close;
    return out;
}

std::string fmt_diff(std::string_view l, std::string_view r, std::string_view op, bool color) {
    if ((l.empty() && r.empty()) || l == r) return {};
    if (op == "==" && is_collection_repr(l) && is_collection_repr(r)) {
        std::string pl = pretty_print_collection(l), pr = pretty_print_collection(r);
        // Reprs that differ only in spacing between elements, such as "[1,2]" and "[1, 2]", print
        // alike. They fall through to the forms below, where the raw difference is still visible.
        if (pl != pr) return fmt_multi_line_diff(pl, pr, color);
    }
    if (l.find('\n') != std::string_view::npos || r.find('\n') != std::string_view::npos)
        return fmt_multi_line_diff(l, r, color);
    std::string out = "- left:  " + colors::color_fail(l, color) + "\n";
    out += "+ right: " + colors::color_pass(r, color) + "\n";
    if (op == "==") {
        std::size_t n = common_prefix_chars(l, r);
        // The nine blanks match the width of "- left:  " and "+ right: ". For "abc" and "abd" the
        // shared prefix is 2, which puts the caret under the third character.
        out += "         " + colors::color_dim(std::string(n, ' ') + "^", color) + "\n";
    }
    return out;
}

std::string fmt_field_diffs(const std::vector<FieldDiff>& diffs, std::string_view left, bool color) {
    if (diffs.empty()) return {};
    auto paren = left.find('(');
    // The heading takes the text before the first bracket of the left repr: "Point(x=1)" gives
    // "Point". Without a bracket it falls back to a general word.
    std::string_view cls = paren == std::string_view::npos ? std::string_view("dataclass") : left.substr(0, paren);
    std::size_t width = 0;
    // The widest field sets the column, so the padding computed below is never negative. Display
    // width is used because bytes and terminal columns differ for non-ASCII names.
    for (const auto& d : diffs) width = std::max(width, text::display_width(d.field));
    std::string out = "field diffs (" + std::string(cls) + "):\n";
    for (const auto& d : diffs) {
        out += "  " + d.field + std::string(width - text::display_width(d.field), ' ') + "  ";
        out += colors::color_fail(d.left, color) + " != " + colors::color_pass(d.right, color) + "\n";
    }
    return out;
}

}  // namespace vornale::report::format
