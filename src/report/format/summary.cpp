/*
 * Builds the closing text of a run from counts and lists gathered elsewhere; each function returns
 * a string and prints nothing. fmt_summary collects the nonzero counts as coloured pieces and
 * joins them between two rules. fmt_tip_block and fmt_diagnostics_block each have a collapsed form
 * with totals and an expanded form with the entries, and both return an empty string for empty
 * input. Repeats are merged in the tips in both forms, but in the diagnostics only when expanded.
 */
#include "report/format/summary.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/colors.hpp"
#include "report/format/diagnostic.hpp"

namespace vornale::report::format {

namespace {

using colors::ColorFn;

// Takes a string and not a char because the rule character "═" is three bytes long in UTF-8.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A zero count adds no piece, which keeps it from leaving an empty slot between separators.
void push_stat(std::vector<std::string>& pieces, std::uint64_t n, std::string_view word, ColorFn style, bool color) {
    if (n == 0) return;
    pieces.push_back(style(fmt::format("{} {}", n, word), color));
}

// Same as push_stat, but for nouns: 1 gives "1 error" and 2 gives "2 errors".
void push_stat_plural(std::vector<std::string>& pieces, std::uint64_t n, std::string_view word, ColorFn style,
                      bool color) {
    if (n == 0) return;
    pieces.push_back(style(fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"), color));
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += sep;
        out += pieces[i];
    }
    return out;
}

// Notice leaves the switch and shares the dim colour with values outside the enum.
ColorFn severity_color(Severity s) {
    switch (s) {
        case Severity::Error: return colors::color_fail;
        case Severity::Warning: return colors::color_warn;
        case Severity::Notice: break;
    }
    return colors::color_dim;
}

}  // namespace

// The order of the calls is the order on screen, with failures and errors ahead of passes.
std::string fmt_summary(const RunStats& s, std::uint64_t collect_errors, bool color) {
    std::string rule = colors::color_dim(repeat("═", sep_width()), color);
    std::vector<std::string> pieces;
    push_stat(pieces, s.count(stat::kFailed), "failed", colors::color_fail, color);
    push_stat_plural(pieces, s.count(stat::kError), "error", colors::color_error_token, color);
    // One strict unexpected pass is enough to give the whole xpassed figure the failure colour.
    push_stat(pieces, s.count(stat::kXPassed), "xpassed",
              s.count(stat::kStrictXPassed) != 0 ? colors::color_fail : colors::color_warn, color);
    push_stat_plural(pieces, s.count(stat::kTimeout), "timeout", colors::color_timeout, color);
    push_stat(pieces, s.count(stat::kPassed), "passed", colors::color_pass, color);
    push_stat(pieces, s.count(stat::kSkipped), "skipped", colors::color_skip, color);
    push_stat(pieces, s.count(stat::kXFailed), "xfailed", colors::color_dim, color);
    push_stat_plural(pieces, s.count(stat::kWarned), "warning", colors::color_warn, color);
    push_stat(pieces, s.count(stat::kFlaky), "flaky", colors::color_warn, color);
    if (collect_errors != 0)
        pieces.push_back(fmt::format("{} collection error{}", collect_errors, collect_errors == 1 ? "" : "s"));
    // Reached when every count above is zero, including the collection errors.
    if (pieces.empty()) pieces.push_back("no tests ran");
    return rule + "\n  " + join(pieces, " · ") + "\n" + rule;
}

std::string fmt_tip_block(const std::vector<TipLine>& all_tips, bool expand, bool color) {
    if (all_tips.empty()) return {};
    // An assert line counts once, however many tests or parametrized cases passed through it. A
    // file's lines mostly come one after another: its set is looked up again only when the file
    // changes. Collapsed, only the count is kept (a large suite has a line per test).
    std::vector<const TipLine*> tips;
    std::size_t distinct = 0;
    std::unordered_map<std::string_view, std::unordered_set<std::int64_t>> seen;
    std::unordered_set<std::int64_t>* lines = nullptr;
    std::string_view file;
    for (const auto& tip : all_tips) {
        // The null test forces a lookup for the first tip even if its file name is empty and
        // equals the initial view. The pointer stays good while other files are added, since
        // rehashing an unordered_map does not move its elements.
        if (!lines || tip.file.view() != file) {
            file = tip.file.view();
            lines = &seen[file];
        }
        if (!lines->insert(tip.line).second) continue;
        ++distinct;
        // Points into all_tips, which outlives this call, so no tip is copied.
        if (expand) tips.push_back(&tip);
    }
    std::string label = colors::color_cyan("tip", color);
    if (!expand)
        return fmt::format("  {}   {} assertions without messages  {}\n", label, distinct,
                           colors::color_dim("(--tips to expand)", color));
    std::string out = fmt::format("  {}   {} assertions without messages:\n", label, distinct);
    for (std::size_t i = 0; i < tips.size(); ++i) {
        if (i) out += '\n';
        out += colors::color_dim(fmt::format("        {}:{}", tips[i]->file.view(), tips[i]->line), color);
    }
    out += '\n';
    return out;
}

std::string fmt_diagnostics_block(const std::vector<DiagnosticEntry>& entries, bool expand, bool color) {
    if (entries.empty()) return {};
    if (!expand) {
        std::uint64_t totals[3] = {0, 0, 0};
        // The severity is used as an index, so Error, Warning and Notice must keep the values 0, 1
        // and 2 that the labels below assume. Each entry counts here, repeats included.
        for (const auto& e : entries) ++totals[static_cast<int>(e.severity)];
        std::vector<std::string> pieces;
        push_stat_plural(pieces, totals[0], "error", colors::color_fail, color);
        push_stat_plural(pieces, totals[1], "warning", colors::color_warn, color);
        push_stat_plural(pieces, totals[2], "notice", colors::color_dim, color);
        return "  " + join(pieces, " · ") + "  " + colors::color_dim("(--warnings to expand)", color) + "\n";
    }
    struct Group {
        const DiagnosticEntry* first;
        std::uint64_t count;
    };
    std::vector<Group> groups;
    // Maps a key to a position in groups, which keeps the groups in order of first appearance.
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& e : entries) {
        // Severity, context and message together identify a group. The zero byte keeps the parts
        // apart: context "ab" with message "c" does not collide with "a" and "bc".
        std::string key(1, static_cast<char>('0' + static_cast<int>(e.severity)));
        key.append(e.context).push_back('\0');
        key.append(e.message);
        // On a new key the stored position is the current size, so the group must be appended
        // before the next lookup.
        auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
        if (fresh) groups.push_back({&e, 1});
        else ++groups[it->second].count;
    }
    // Errors come first. Being stable, the sort leaves groups of equal severity in order of
    // appearance.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.first->severity < b.first->severity; });
    std::string out;
    for (const auto& g : groups) {
        out += "        " + colors::color_dim("┌─", color) + " " + colors::color_dim(g.first->context, color);
        if (g.count >= 2) out += fmt::format(" (×{})", g.count);
        out += '\n';
        std::string_view msg = g.first->message;
        std::size_t start = 0;
        // Prints the message line by line behind the gutter and leaves out empty lines: "a\n\nb"
        // gives two. After a final line feed start equals the size, which substr accepts and
        // answers with an empty piece.
        while (start <= msg.size()) {
            auto nl = msg.find('\n', start);
            std::string_view piece = msg.substr(start, nl == std::string_view::npos ? msg.npos : nl - start);
            if (!piece.empty())
                out += "        " + colors::color_dim("│", color) + "  " + severity_color(g.first->severity)(piece, color) +
                       "\n";
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        out += "        " + colors::color_dim("└─", color) + "\n";
    }
    return out;
}

}  // namespace vornale::report::format
