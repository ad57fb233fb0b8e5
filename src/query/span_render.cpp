/*
 * Draws a message, the source lines its labels point at and an optional help line as box-drawing
 * text. render_diagnostic splits the source into lines, places each label on them as a clamped
 * byte range, and prints the lines from the first labelled one to the last with one line of
 * context on either side. Underlines are measured in terminal columns of the form append_display
 * prints, not in bytes, so they stay below their text. A span over several lines gets a rail on
 * the left instead of an underline.
 */
#include "query/span_render.hpp"

#include <algorithm>

#include "core/text/utf8.hpp"
#include "query/text.hpp"

namespace vornale::query {

namespace {

constexpr int kTabWidth = 4;
constexpr std::size_t kContextLines = 1;

struct Line {
    std::size_t start;  // byte offset of its first character
    std::size_t end;    // byte offset of its line feed, or the end of the source
};

// The result is never empty, which render_diagnostic relies on when it takes `lines.size() - 1`:
// an empty source gives one empty line, and a final line feed is followed by an empty last line.
// "a\nb" gives {0, 1} and {2, 3}.
std::vector<Line> split_lines(std::string_view source) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = source.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back({start, source.size()});
            return lines;
        }
        lines.push_back({start, nl});
        start = nl + 1;
    }
}

// The line holding byte `pos`; a line feed belongs to the line it ends.
std::size_t line_of(const std::vector<Line>& lines, std::size_t pos) {
    auto it = std::upper_bound(lines.begin(), lines.end(), pos, [](std::size_t p, const Line& l) { return p < l.start; });
    return it == lines.begin() ? 0 : static_cast<std::size_t>(it - lines.begin()) - 1;
}

// Tabs become spaces and other control characters a space each, so the source line cannot move
// the cursor; the columns below are counted on this display form.
void append_display(std::string& out, std::string_view text, int& columns) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto [cp, len] = text::decode_at(text, pos);
        // A tab has a fixed width and does not jump to the next tab stop, so the width of a piece
        // does not depend on the column it starts in. This lets the text before a span and the
        // span itself be measured separately.
        if (cp == U'\t') {
            out.append(kTabWidth, ' ');
            columns += kTabWidth;
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            out += ' ';
            columns += 1;
        } else {
            out.append(encode_utf8(cp));
            columns += text::char_width(cp);
        }
        pos += len;
    }
}

// Measures by building the display form and dropping it, so the count cannot differ from what is
// printed.
int columns_of(std::string_view text) {
    std::string scratch;
    int columns = 0;
    append_display(scratch, text, columns);
    return columns;
}

// Takes a string because a box-drawing character is several bytes in UTF-8 and does not fit in a
// char. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.append(s);
    return out;
}

// Points into the diagnostic's own labels, so it must not outlive the diagnostic.
struct Placed {
    const LabeledSpan* label;
    std::size_t start;  // clamped byte range
    std::size_t end;
    std::size_t first_line;
    std::size_t last_line;
    bool multi() const { return first_line != last_line; }
};

}  // namespace

std::string render_diagnostic(std::string_view source, const Diagnostic& diagnostic) {
    std::string out = "  × ";
    for (char c : diagnostic.message) {
        out += c;
        if (c == '\n') out += "  │ ";
    }

    if (!diagnostic.labels.empty()) {
        auto lines = split_lines(source);
        std::vector<Placed> placed;
        for (const auto& label : diagnostic.labels) {
            // In a source of 9 bytes, offset 5 with length 10 becomes 5 to 9, and offset 20
            // becomes the empty range at 9.
            std::size_t start = std::min(label.span.offset, source.size());
            std::size_t end = std::min(label.span.offset + label.span.length, source.size());
            if (end < start) end = start;
            // The line is taken from the last byte inside the span, not from the one after it.
            // Otherwise a span that ends with its line feed would count as running onto the next
            // line.
            std::size_t last = end > start ? end - 1 : start;
            placed.push_back({&label, start, end, line_of(lines, start), line_of(lines, last)});
        }
        std::size_t first_shown = placed.front().first_line, last_shown = placed.front().last_line;
        bool any_multi = false;
        for (const auto& p : placed) {
            first_shown = std::min(first_shown, p.first_line);
            last_shown = std::max(last_shown, p.last_line);
            any_multi = any_multi || p.multi();
        }
        first_shown = first_shown >= kContextLines ? first_shown - kContextLines : 0;
        last_shown = std::min(last_shown + kContextLines, lines.size() - 1);

        // The last line shown has the longest number, so its digits set the gutter for all rows.
        // Numbers count from one: index 9 is printed as 10 and needs two digits.
        std::string number_width_probe = std::to_string(last_shown + 1);
        const std::size_t gutter = number_width_probe.size();
        // One space before the number and one after it, as the source rows below have.
        const std::string blank_gutter(gutter + 2, ' ');
        const std::string note_prefix = blank_gutter + "· ";

        out += "\n" + blank_gutter + "╭────";
        for (std::size_t i = first_shown; i <= last_shown; ++i) {
            const Line& line = lines[i];
            std::string number = std::to_string(i + 1);
            out += "\n " + std::string(gutter - number.size(), ' ') + number + " │ ";

            // The rail on the left carries a span that runs over several lines.
            const Placed* multi = nullptr;
            for (const auto& p : placed)
                if (p.multi() && p.first_line <= i && i <= p.last_line) multi = &p;
            // Once one span needs the rail, every source row gets its four columns, so that the
            // code stays aligned.
            if (any_multi) {
                if (multi == nullptr)
                    out += "    ";
                else if (multi->first_line == i)
                    out += "╭─▶ ";
                else if (multi->last_line == i)
                    out += "├─▶ ";
                else
                    out += "│   ";
            }
            int ignored = 0;
            std::string text;
            append_display(text, source.substr(line.start, line.end - line.start), ignored);
            // Trailing blanks of the display form add nothing visible.
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out += text;

            for (const auto& p : placed) {
                // Spans over several lines are left to the loop below, which writes their label
                // under their last line.
                if (p.multi() || p.first_line != i) continue;
                std::string rail;
                if (any_multi) rail = (multi != nullptr && multi->last_line != i) ? "│   " : "    ";
                int column = columns_of(source.substr(line.start, p.start - line.start));
                // An empty span, such as one at the end of the source, still gets one column so
                // that it can be seen.
                int width = std::max(1, columns_of(source.substr(p.start, p.end - p.start)));
                std::string underline;
                if (p.label->label) {
                    // For the span 5 to 9 of `name('abc`, column is 5 and width 4, so the middle
                    // is 2: two dashes, the tee and one dash. The connector below it starts at
                    // column 5 + 2 = 7, right under the tee.
                    int mid = width / 2;
                    underline = repeat("─", mid) + "┬" + repeat("─", width - mid - 1);
                } else {
                    underline = repeat("─", width);
                }
                out += "\n" + note_prefix + rail + std::string(column, ' ') + underline;
                if (p.label->label)
                    out += "\n" + note_prefix + rail + std::string(column + width / 2, ' ') + "╰── " + *p.label->label;
            }
            for (const auto& p : placed) {
                if (!p.multi() || p.last_line != i) continue;
                out += "\n" + note_prefix + "╰────";
                if (p.label->label) out += " " + *p.label->label;
            }
        }
        out += "\n" + blank_gutter + "╰────";
    }

    if (diagnostic.help) out += "\n  help: " + *diagnostic.help;
    return out;
}

std::string format_dsl_error(std::string_view expression, const DslError& error) {
    return render_diagnostic(expression, Diagnostic{error.message(), error.help(), error.labels()});
}

}  // namespace vornale::query
