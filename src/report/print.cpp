/*
 * Formats the fixed console sections around a run and derives the exit status from its figures.
 * Text goes piece by piece to the given `Output`; the abort and summary sections flush it at their
 * end, while the others leave that to a later call. The summary returns the status computed by
 * `exit_status`, so what is printed and what is returned rest on the same session.
 */
#include "report/print.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/colors.hpp"
#include "report/format/diagnostic.hpp"
#include "report/format/summary.hpp"

namespace vornale::report {

namespace {
std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }
}  // namespace

std::string rule(std::size_t n, bool color) {
    std::string line;
    // The character takes three bytes in UTF-8, so n columns need 3n bytes.
    line.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) line += "═";
    return colors::color_dim(line, color);
}

void print_collected(std::uint64_t collected, std::uint64_t functions, std::uint64_t async_count, Output& out) {
    std::string fn_part;
    // The function count appears only when it says something new: 10 items from 4 functions show
    // it, 4 items from 4 functions do not.
    if (functions != 0 && functions < collected) fn_part = fmt::format(" from {} function{}", functions, plural(functions));
    if (async_count != 0)
        out.write(fmt::format("collected {} item{}{} ({} async)\n\n", collected, plural(collected), fn_part, async_count));
    else
        out.write(fmt::format("collected {} item{}{}\n\n", collected, plural(collected), fn_part));
}

void print_strict_abort(const std::vector<std::string>& lines, bool color, Output& out) {
    out.write("\nSTRICT VIOLATIONS\n");
    out.write(rule(format::sep_width(), color) + "\n");
    for (const auto& line : lines) out.write("  " + line + "\n");
    out.write("strict violations found — aborting (exit 3)\n");
    out.flush();
}

void print_collect_errors(const std::vector<CollectError>& errors, bool color, Output& out) {
    if (errors.empty()) return;
    out.write("\nCOLLECTION ERRORS\n");
    out.write(rule(format::sep_width(), color) + "\n");
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // A blank line goes between errors, not before the first.
        if (i) out.write("\n");
        out.write(errors[i].text() + "\n");
    }
}

void print_strict_suite_section(const ReporterOpts& opts, Output& out) {
    if (opts.strict_suite_lines.empty()) return;
    std::size_t w = format::sep_width();
    // "STRICT " takes 7 columns, so a width of 80 leaves a rule of 73. The check stops the
    // unsigned subtraction from wrapping on a narrower width.
    out.write("\nSTRICT " + rule(w >= 7 ? w - 7 : 0, opts.color) + "\n");
    for (const auto& line : opts.strict_suite_lines) out.write("  " + line + "\n");
}

ExitCode exit_status(const RunStats& s, std::uint64_t collect_errors, bool interrupted) {
    // The order sets the precedence: a run with collection errors that was also interrupted
    // reports the collection errors, and an interrupted run with failed tests reports the
    // interruption.
    if (collect_errors != 0) return exit_code::kCollectionError;
    if (interrupted) return exit_code::kInterrupted;
    if (s.count(stat::kFailed) || s.count(stat::kError) || s.count(stat::kTimeout) || s.count(stat::kStrictXPassed) ||
        s.strict_violations)
        return exit_code::kTestsFailed;
    return exit_code::kSuccess;
}

ExitCode print_summary_section(const ReporterSession& session, const ReporterOpts& opts, std::uint64_t collect_errors,
                               bool interrupted, Output& out) {
    const bool c = opts.color;
    // Both blocks are built up front but printed last, since whether either has text also decides
    // if a closing rule is drawn.
    std::string tips = format::fmt_tip_block(session.tips, opts.tips, c);
    std::string diags = format::fmt_diagnostics_block(session.diagnostics, opts.warnings, c);
    out.write("\n" + format::fmt_summary(session, collect_errors, c) + "\n");
    // With collection errors this line is left out, in step with `exit_status`, where they outrank
    // the interruption.
    if (interrupted && collect_errors == 0)
        out.write(colors::color_warn("  stopped early: tests that had not started were not run", c) + "\n");

    if (opts.durations) {
        auto n = static_cast<std::size_t>(*opts.durations);
        auto tests = session.slowest(n);
        if (!tests.empty()) {
            // The heading counts the tests actually returned, which may differ from the number
            // asked for.
            out.write("\n" + colors::color_dim(fmt::format("slowest {} tests", tests.size()), c) + "\n");
            for (const auto& t : tests) out.write(fmt::format("  {:>8.2f}ms  {}\n", t.duration_ms, t.node_id.view()));
        }
        auto fixtures = session.slowest_fixtures(n);
        if (!fixtures.empty()) {
            out.write("\n" + colors::color_dim(fmt::format("slowest {} fixtures", fixtures.size()), c) + "\n");
            for (const auto& f : fixtures) {
                std::string detail =
                    f.teardown_count != 0
                        ? fmt::format("setup {:.2f}ms ({}) + teardown {:.2f}ms ({})", f.total_setup_ms, f.setup_count,
                                      f.total_teardown_ms, f.teardown_count)
                        : fmt::format("setup {:.2f}ms ({})", f.total_setup_ms, f.setup_count);
                out.write(fmt::format("  {:>8.2f}ms  {} — {}\n", f.total_setup_ms + f.total_teardown_ms, f.name, detail));
            }
        }
    }

    if (session.cache_stats) {
        const auto& cs = *session.cache_stats;
        std::uint64_t total = cs.hits + cs.misses;
        // The percentage is rounded down by integer division: 2 hits and 1 miss give 200 / 3,
        // shown as 66%. A total of zero takes the other branch and so never divides.
        std::string line = total != 0 ? fmt::format("fixture cache: {}/{} hits ({}%)", cs.hits, total, cs.hits * 100 / total)
                                      : std::string("fixture cache: no fixtures used");
        out.write("\n" + colors::color_dim(line, c) + "\n");
        if (opts.verbose != config::Verbosity::Normal) {
            // Sorted on a copy, because the session is const; the stable sort leaves entries with
            // equal hits in their given order.
            auto sorted = cs.breakdown;
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const FixtureCacheEntry& a, const FixtureCacheEntry& b) { return a.hits > b.hits; });
            for (const auto& e : sorted) {
                std::uint64_t t = e.hits + e.misses;
                out.write(fmt::format("    {:<14} {}/{} ({}%)\n", e.name, e.hits, t, t ? e.hits * 100 / t : 0));
            }
        }
    }

    out.write(tips);
    out.write(diags);
    // The closing rule appears only below tips or diagnostics, so a plain summary ends without
    // one.
    if (!tips.empty() || !diags.empty()) out.write(rule(format::sep_width(), c) + "\n");
    out.flush();
    return exit_status(session, collect_errors, interrupted);
}

}  // namespace vornale::report
