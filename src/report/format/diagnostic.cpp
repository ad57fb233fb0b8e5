/*
 * Builds the indented block that shows one failure: location, parameters, source line, comparison,
 * trace, hint and closing message. The render functions append to one shared Block, skipping what
 * has no data, and render_closing comes last because it draws the bottom corner. Colour is decided
 * once, in the Block, and passed to each colour helper. The remaining functions split text into
 * lines, pad it by display width and find the width for separator rules.
 */
#include "report/format/diagnostic.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "core/colors.hpp"
#include "core/console.hpp"
#include "core/text/utf8.hpp"
#include "report/format/diff.hpp"
#include "report/format/suggestions.hpp"

namespace vornale::report::format {

using colors::color_dim;

namespace {

constexpr std::string_view kMargin = "      ";

struct Block {
    bool color;
    std::string out;

    void separator() {
        out += kMargin;
        out += color_dim("│", color);
        out += '\n';
    }
    // A line feed inside `content` would start a row without margin and bar, so diffs and messages
    // go through text_lines first and are written line by line.
    void gutter(std::size_t indent, std::string_view content) {
        out += kMargin;
        out += color_dim("│", color);
        out.append(indent, ' ');
        out += content;
        out += '\n';
    }
    void locals(const std::vector<LocalVar>& vars, std::size_t indent) {
        for (const auto& v : vars) gutter(indent, color_dim(v.name, color) + " = " + color_dim(v.value, color));
    }
};

void render_params(Block& b, const TestItem& item) {
    if (item.param_values.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < item.param_values.size(); ++i) {
        if (i) joined += color_dim(", ", b.color);
        const auto& p = item.param_values[i];
        joined += color_dim(p.name, b.color) + " " + color_dim("=", b.color) + " " + p.value;
    }
    b.gutter(2, joined);
    b.separator();
}

// An operator with both operands gives a diff. An operator with an operand missing shows only the
// left side, and without an operator the left side is shown as a plain value. If operator and left
// side are both empty, nothing is drawn.
void render_comparison(Block& b, const ComparisonDetail& c) {
    const std::string &l = c.left, &r = c.right, &op = c.op;
    if (!op.empty() && !l.empty() && !r.empty()) {
        std::string diff = fmt_diff(l, r, op, b.color);
        if (!diff.empty()) {
            for (auto line : text_lines(diff)) b.gutter(2, line);
            b.separator();
        }
        if (op == "==" && !c.field_diffs.empty()) {
            std::string fields = fmt_field_diffs(c.field_diffs, l, b.color);
            if (!fields.empty()) {
                b.separator();
                for (auto line : text_lines(fields)) b.gutter(2, line);
            }
        }
    } else if (!op.empty()) {
        b.gutter(2, "left:  " + color_dim(l, b.color));
        b.separator();
    } else if (!l.empty()) {
        b.gutter(2, "value: " + color_dim(l, b.color));
        b.separator();
    }
}

void render_trace(Block& b, const FailureDiagnostic& d, bool show_locals) {
    std::vector<const Frame*> frames;
    // The frame at the diagnostic's own location is left out, because the head of the block
    // already names that place. If no other frame remains, the trace heading is dropped too.
    for (const auto& f : d.frames)
        if (!(f.file == d.file && f.lineno == d.lineno)) frames.push_back(&f);
    if (frames.empty()) return;
    b.gutter(2, color_dim("trace", b.color));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i) b.separator();
        const Frame& f = *frames[i];
        b.gutter(4, color_dim(fmt::format("{}:{} in {}", f.file, f.lineno, f.name), b.color));
        if (!f.line.empty()) b.gutter(6, colors::color_bold_white(f.line, b.color));
        if (show_locals && !f.locals.empty()) b.locals(f.locals, 8);
    }
    b.separator();
}

// The first line of the message stands beside the corner and the others follow on gutter rows. An
// empty message leaves the bare corner.
void render_closing(Block& b, std::string_view message) {
    auto lines = text_lines(message);
    b.out += kMargin;
    b.out += color_dim("└", b.color);
    if (!lines.empty()) {
        b.out += ' ';
        b.out += color_dim(lines[0], b.color);
    }
    b.out += '\n';
    for (std::size_t i = 1; i < lines.size(); ++i) b.gutter(2, color_dim(lines[i], b.color));
}

}  // namespace

// The pieces are views into `text`, which must outlive them. A final line feed adds no empty line,
// and a carriage return is dropped only before a line feed: "a\r\nb\n" gives "a" and "b", while
// "a\n\n" gives "a" and an empty line. Empty text gives no lines at all.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::string fmt_diagnostic_block(const TestItem& item, const TestOutcome& outcome, config::TbStyle tb,
                                 bool show_locals, bool color) {
    // An empty result tells the caller that there is no block to show, as for an outcome without a
    // diagnostic below.
    if (tb != config::TbStyle::Detail) return {};
    Block b{color, {}};
    // A timeout is drawn as its closing message alone, without location, parameters or trace.
    if (auto* t = std::get_if<outcome::Timeout>(&outcome.value)) {
        render_closing(b, t->message);
        // The returned string is a member of a local, which a return statement does not move by
        // itself; without std::move it would be copied.
        return std::move(b.out);
    }
    const FailureDiagnostic* d = outcome.diagnostic();
    if (!d) return {};

    if (!d->file.empty()) {
        b.out += kMargin;
        b.out += color_dim("┌", color);
        b.out += ' ';
        b.out += colors::color_dim_cyan(fmt::format("{}:{}", d->file, d->lineno), color);
        b.out += '\n';
        b.separator();
    }
    render_params(b, item);
    if (!d->source_line.empty()) {
        b.gutter(2, colors::color_bold_white(d->source_line, color));
        if (show_locals) {
            for (const auto& f : d->frames) {
                // The locals of the failing line are shown here because render_trace skips this
                // frame. Recursion can put several frames on the same line, and the first one with
                // locals is used.
                if (f.file == d->file && f.lineno == d->lineno && !f.locals.empty()) {
                    b.locals(f.locals, 4);
                    break;
                }
            }
        }
        b.separator();
    }
    if (d->comparison) render_comparison(b, *d->comparison);
    render_trace(b, *d, show_locals);
    if (auto hint = suggest_fix(outcome)) {
        b.gutter(2, colors::color_blue("hint: " + *hint, color));
        b.separator();
    }
    render_closing(b, d->message);
    return std::move(b.out);
}

std::size_t sep_width() {
    static std::once_flag once;
    static std::size_t width = 80;
    // The terminal is asked once, on the first call, so a later resize has no effect and
    // concurrent callers wait for the same value. The width stays 80 if the output is not a
    // terminal or reports no columns; a terminal of 60 columns gives 60 and one of 200 gives 100.
    std::call_once(once, [] {
        struct winsize ws {};
        const int fd = console::out_fd();
        if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            width = std::min<std::size_t>(ws.ws_col, 100);
    });
    return width;
}

std::string pad_to(std::string_view text, std::size_t width) {
    std::string out(text);
    // Counts terminal columns, not bytes: "é" takes one column, so padding it to 5 adds four
    // spaces. Text that is already wide enough is returned whole, not cut.
    std::size_t w = text::terminal_width(text);
    if (w < width) out.append(width - w, ' ');
    return out;
}

}  // namespace vornale::report::format
