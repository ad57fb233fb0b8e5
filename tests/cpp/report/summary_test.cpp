/*
 * Compares the summary line, the tip block and the diagnostics block with their exact text, plain
 * and coloured. These formatters return strings, so no session or output object is needed:
 * statistics come from with_counts, while tips and diagnostics are written out as vectors. The
 * flags select expanded and coloured output, and the same data is often formatted under several
 * settings to show what each one changes. Escape sequences are spelled out in the expected
 * strings, so a change of style shows up here.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "report/format/summary.hpp"

using namespace vornale;
using namespace vornale::report;
using namespace vornale::report::format;
using namespace vornale::testing_report;

namespace {
// Sets just the listed counters, given as index and value; the tests rely on the others starting
// at zero. A repeated index keeps its last value.
RunStats with_counts(std::initializer_list<std::pair<std::size_t, std::uint64_t>> counts) {
    RunStats s;
    for (auto [i, n] : counts) s.counts[i] = n;
    return s;
}
// Cuts out what lies between the first and the last newline, that is the line between the two
// rules. It needs a summary that does not end in a newline, or the closing rule would be part of
// the result.
std::string middle(const std::string& summary) {
    auto a = summary.find('\n'), b = summary.rfind('\n');
    return summary.substr(a + 1, b - a - 1);
}
}  // namespace

TEST(Summary, NoTestsRanBetweenRules) {
    EXPECT_EQ(fmt_summary(RunStats{}, 0, false), rule_plain() + "\n  no tests ran\n" + rule_plain());
}

TEST(Summary, PiecesOrderAndPlurals) {
    struct Case {
        RunStats stats;
        std::uint64_t errors;
        const char* line;
    };
    std::vector<Case> cases = {
        {with_counts({{stat::kFailed, 1}, {stat::kPassed, 2}}), 0, "  1 failed · 2 passed"},
        {with_counts({{stat::kError, 1}, {stat::kTimeout, 1}, {stat::kWarned, 1}}), 1,
         "  1 error · 1 timeout · 1 warning · 1 collection error"},
        {with_counts({{stat::kError, 2}, {stat::kTimeout, 3}, {stat::kWarned, 2}}), 2,
         "  2 errors · 3 timeouts · 2 warnings · 2 collection errors"},
        {with_counts({{stat::kPassed, 3},
                      {stat::kFailed, 2},
                      {stat::kSkipped, 2},
                      {stat::kXFailed, 2},
                      {stat::kXPassed, 2},
                      {stat::kFlaky, 2}}),
         0, "  2 failed · 2 xpassed · 3 passed · 2 skipped · 2 xfailed · 2 flaky"},
        {RunStats{}, 3, "  3 collection errors"},
    };
    for (const auto& c : cases) EXPECT_EQ(middle(fmt_summary(c.stats, c.errors, false)), c.line);
}

TEST(Summary, Colours) {
    auto s = with_counts({{stat::kFailed, 1}, {stat::kPassed, 2}, {stat::kXPassed, 1}});
    std::string rule = "\x1b[2m" + rule_plain() + "\x1b[0m";
    // Each coloured piece is reset before the separator, so the dots stay plain, as does the
    // collection error piece. An unexpected pass is yellow as long as none was strict.
    EXPECT_EQ(fmt_summary(s, 1, true), rule + "\n  \x1b[31m\x1b[1m1 failed\x1b[0m · \x1b[33m1 xpassed\x1b[0m · " +
                                           "\x1b[32m\x1b[1m2 passed\x1b[0m · 1 collection error\n" + rule);
    // The strict counter changes only the colour; the text stays at 1 xpassed because strict
    // passes are already part of that count.
    s.counts[stat::kStrictXPassed] = 1;
    EXPECT_NE(fmt_summary(s, 0, true).find("\x1b[31m\x1b[1m1 xpassed\x1b[0m"), std::string::npos)
        << "red as soon as one unexpected pass was strict";
    auto t = with_counts({{stat::kTimeout, 2}, {stat::kError, 1}, {stat::kSkipped, 1}, {stat::kXFailed, 1}, {stat::kWarned, 1}, {stat::kFlaky, 1}});
    EXPECT_EQ(middle(fmt_summary(t, 0, true)),
              "  \x1b[35m\x1b[1m1 error\x1b[0m · \x1b[38;5;11m2 timeouts\x1b[0m · \x1b[33m\x1b[1m1 skipped\x1b[0m · "
              "\x1b[2m1 xfailed\x1b[0m · \x1b[33m1 warning\x1b[0m · \x1b[33m1 flaky\x1b[0m");
}

TEST(TipBlock, CollapsedAndExpanded) {
    EXPECT_EQ(fmt_tip_block({}, true, false), "");
    std::vector<TipLine> one{{"tests/a.py", 3}};
    // The second argument expands the list and the third turns on colour. The wording stays plural
    // even for a single assertion.
    EXPECT_EQ(fmt_tip_block(one, false, false), "  tip   1 assertions without messages  (--tips to expand)\n");
    EXPECT_EQ(fmt_tip_block(one, false, true),
              "  \x1b[36mtip\x1b[0m   1 assertions without messages  \x1b[2m(--tips to expand)\x1b[0m\n");
    std::vector<TipLine> two{{"tests/a.py", 3}, {"tests/b.py", 14}};
    EXPECT_EQ(fmt_tip_block(two, true, false),
              "  tip   2 assertions without messages:\n        tests/a.py:3\n        tests/b.py:14\n");
    EXPECT_EQ(fmt_tip_block(one, true, true),
              "  \x1b[36mtip\x1b[0m   1 assertions without messages:\n\x1b[2m        tests/a.py:3\x1b[0m\n");
    // Three cases through one assert line, and the same line number in another file: two lines.
    std::vector<TipLine> cases{{"tests/a.py", 3}, {"tests/a.py", 3}, {"tests/b.py", 3}, {"tests/a.py", 3}};
    // Duplicates are dropped by file and line together, even when they are not adjacent: dropping
    // only neighbours would leave a, b, a and report 3.
    EXPECT_EQ(fmt_tip_block(cases, false, false), "  tip   2 assertions without messages  (--tips to expand)\n");
    EXPECT_EQ(fmt_tip_block(cases, true, false),
              "  tip   2 assertions without messages:\n        tests/a.py:3\n        tests/b.py:3\n");
}

TEST(DiagnosticsBlock, CollapsedTotals) {
    EXPECT_EQ(fmt_diagnostics_block({}, false, false), "");
    // The collapsed line counts entries, not distinct ones, so two identical warnings make "2
    // warnings".
    std::vector<DiagnosticEntry> e{
        {Severity::Warning, "c", "m", {}, {}},
        {Severity::Warning, "c", "m", {}, {}},
        {Severity::Notice, "n", "x", {}, {}},
    };
    EXPECT_EQ(fmt_diagnostics_block(e, false, false), "  2 warnings · 1 notice  (--warnings to expand)\n");
    // The error is added last but printed first, since totals run from the most to the least
    // severe.
    e.push_back({Severity::Error, "e", "boom", {}, {}});
    EXPECT_EQ(fmt_diagnostics_block(e, false, true),
              "  \x1b[31m\x1b[1m1 error\x1b[0m · \x1b[33m2 warnings\x1b[0m · \x1b[2m1 notice\x1b[0m  "
              "\x1b[2m(--warnings to expand)\x1b[0m\n");
}

TEST(DiagnosticsBlock, ExpandedGroupsSortedBySeverity) {
    // Entries with the same context and message merge even though their files and lines differ, so
    // test_w appears once with ×2 and no position. Blank lines inside a message are dropped, and a
    // message made only of newlines leaves an empty frame.
    std::vector<DiagnosticEntry> e{
        {Severity::Warning, "test_w", "DeprecationWarning: old\n\nsecond line\n", "a.py", 3},
        {Severity::Notice, "doctest.coverage.stale-scope", "note", {}, {}},
        {Severity::Warning, "test_w", "DeprecationWarning: old\n\nsecond line\n", "b.py", 9},
        {Severity::Error, "end_process", "teardown failed", {}, {}},
        {Severity::Warning, "only_newlines", "\n\n", {}, {}},
    };
    // Groups go from error through warning to notice. Within the warnings test_w stays ahead of
    // only_newlines as in the input, where sorting by name would swap them.
    EXPECT_EQ(fmt_diagnostics_block(e, true, false),
              "        ┌─ end_process\n"
              "        │  teardown failed\n"
              "        └─\n"
              "        ┌─ test_w (×2)\n"
              "        │  DeprecationWarning: old\n"
              "        │  second line\n"
              "        └─\n"
              "        ┌─ only_newlines\n"
              "        └─\n"
              "        ┌─ doctest.coverage.stale-scope\n"
              "        │  note\n"
              "        └─\n");
    std::vector<DiagnosticEntry> one{{Severity::Error, "ctx", "bad", {}, {}}};
    // The frame and the context are dimmed, while the message takes the style of its severity,
    // here bold red.
    EXPECT_EQ(fmt_diagnostics_block(one, true, true),
              "        \x1b[2m┌─\x1b[0m \x1b[2mctx\x1b[0m\n        \x1b[2m│\x1b[0m  \x1b[31m\x1b[1mbad\x1b[0m\n"
              "        \x1b[2m└─\x1b[0m\n");
}
