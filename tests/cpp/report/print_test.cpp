/*
 * Pins down the exact text the print functions write to a StringOutput, and the exit code that
 * print_summary_section returns. Sessions are filled either through record_outcome or by setting
 * their fields directly, then printed with chosen options. Expected rules come from rule_plain, so
 * the comparisons follow the width of the running process. The summary test reuses one session and
 * one set of options for three prints, so its steps depend on what earlier ones left behind.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "report/print.hpp"

using namespace vornale;
using namespace vornale::report;
using namespace vornale::testing_report;

TEST(PrintCollected, Forms) {
    struct Case {
        std::uint64_t c, f, a;
        const char* text;
    };
    // The function count appears only when it is neither zero nor equal to the item count: 12
    // items from 5 functions names both, 12 from 12 or from 0 does not. Item and function take
    // their plural separately, as in 3 items from 1 function.
    for (auto k : std::vector<Case>{{1, 1, 0, "collected 1 item\n\n"},
                                    {12, 5, 3, "collected 12 items from 5 functions (3 async)\n\n"},
                                    {12, 12, 0, "collected 12 items\n\n"},
                                    {12, 0, 0, "collected 12 items\n\n"},
                                    {3, 1, 0, "collected 3 items from 1 function\n\n"},
                                    {0, 0, 0, "collected 0 items\n\n"}}) {
        StringOutput out;
        print_collected(k.c, k.f, k.a, out);
        EXPECT_EQ(out.text, k.text);
    }
}

TEST(PrintSections, StrictAbortCollectErrorsStrictSuite) {
    StringOutput out;
    print_strict_abort({"a", "b"}, false, out);
    EXPECT_EQ(out.text, "\nSTRICT VIOLATIONS\n" + rule_plain() + "\n  a\n  b\nstrict violations found — aborting (exit 3)\n");

    StringOutput errs;
    print_collect_errors({}, false, errs);
    EXPECT_EQ(errs.text, "");
    // An error tied to a file gets a heading with its path, a bare message is printed as it is,
    // and one blank line separates the two. The empty call before left errs empty, so this text
    // comes from the second call alone.
    print_collect_errors({CollectError::file("tests/x.py", "SyntaxError: bad"), CollectError::message("plain")}, false,
                         errs);
    EXPECT_EQ(errs.text, "\nCOLLECTION ERRORS\n" + rule_plain() +
                             "\ncollection error in tests/x.py:\nSyntaxError: bad\n\nplain\n");

    ReporterOpts opts;
    StringOutput none;
    print_strict_suite_section(opts, none);
    EXPECT_EQ(none.text, "");
    opts.strict_suite_lines = {"line one"};
    StringOutput suite;
    print_strict_suite_section(opts, suite);
    // The title "STRICT " takes 7 columns, so the rule is 7 shorter and the whole line keeps the
    // usual width.
    EXPECT_EQ(suite.text, "\nSTRICT " + rule_plain(7) + "\n  line one\n");
    opts.color = true;
    StringOutput coloured;
    print_strict_suite_section(opts, coloured);
    // Colour dims the rule alone; the title and the listed lines stay plain.
    EXPECT_EQ(coloured.text, "\nSTRICT \x1b[2m" + rule_plain(7) + "\x1b[0m\n  line one\n");
}

TEST(SummarySection, DurationsCacheTipsAndClosingRule) {
    ReporterSession s;
    s.record_outcome(item("m.py", "test_a"), passed(), 1.5);
    // The one assert line passed here becomes a tip, which brings the tip line and the closing
    // rule into the expected text.
    s.record_outcome(item("m.py", "test_b"), passed({4}), 12.345);
    // Each entry holds name, setup time, setup count, teardown time and teardown count. srv totals
    // 2 + 3.25 = 5.25 ms and so ranks above db with 1.5 ms.
    s.fixture_timings = {{"db", 1.5, 3, 0, 0}, {"srv", 2, 1, 3.25, 1}};
    // Entries are name, hits and misses, followed by the overall hits and misses. The percentage
    // uses the overall pair, 3 / (3 + 1) = 75%, not the sum of the entries, which would be 5 of 7.
    s.cache_stats = FixtureCacheStats{{{"a", 1, 2}, {"b", 3, 0}, {"c", 1, 0}}, 3, 1};
    ReporterOpts opts;
    // Three are asked for but two exist, so the headings say "slowest 2".
    opts.durations = 3;
    StringOutput out;
    EXPECT_EQ(print_summary_section(s, opts, 0, false, out), 0);
    EXPECT_EQ(out.text, "\n" + rule_plain() + "\n  2 passed\n" + rule_plain() +
                            "\n"
                            "\nslowest 2 tests\n"
                            "     12.35ms  m.py::test_b\n"
                            "      1.50ms  m.py::test_a\n"
                            "\nslowest 2 fixtures\n"
                            "      5.25ms  srv — setup 2.00ms (1) + teardown 3.25ms (1)\n"
                            "      1.50ms  db — setup 1.50ms (3)\n"
                            "\nfixture cache: 3/4 hits (75%)\n"
                            "  tip   1 assertions without messages  (--tips to expand)\n" +
                            rule_plain() + "\n");

    opts.verbose = config::Verbosity::Detailed;
    opts.durations.reset();
    // The session still holds the tip from the first print; it must go for the closing rule to
    // disappear.
    s.tips.clear();
    // Detailed output adds a line per fixture. They are not ordered by rate, as a with 33%
    // precedes c with 100%, and z with no lookups shows 0% instead of dividing by zero.
    s.cache_stats = FixtureCacheStats{{{"a", 1, 2}, {"b", 3, 0}, {"c", 1, 0}, {"z", 0, 0}}, 1, 2};
    StringOutput verbose;
    print_summary_section(s, opts, 0, false, verbose);
    EXPECT_EQ(verbose.text, "\n" + rule_plain() + "\n  2 passed\n" + rule_plain() +
                                "\n\nfixture cache: 1/3 hits (33%)\n"
                                "    b              3/3 (100%)\n"
                                "    a              1/3 (33%)\n"
                                "    c              1/1 (100%)\n"
                                "    z              0/0 (0%)\n")
        << "no tips, no diagnostics: no closing rule";

    s.cache_stats = FixtureCacheStats{{}, 0, 0};
    opts.color = true;
    StringOutput empty_cache;
    print_summary_section(s, opts, 0, false, empty_cache);
    EXPECT_NE(empty_cache.text.find("\n\x1b[2mfixture cache: no fixtures used\x1b[0m\n"), std::string::npos);
}

TEST(ExitStatus, Precedence) {
    struct Case {
        std::size_t counter;
        std::uint64_t errors;
        bool interrupted;
        std::uint64_t strict;
        ExitCode expected;
    };
    // One past the last counter index, used to mean that no counter is set; the loop must test for
    // it before indexing counts.
    const std::size_t none = stat::kCount;
    // Collection errors give 3 and win over an interruption, which gives 2 and wins over failures
    // and strict violations, which give 1. The row with a failure, one collection error and an
    // interruption therefore expects 3.
    for (auto c : std::vector<Case>{
             {none, 0, false, 0, 0},
             {stat::kPassed, 0, false, 0, 0},
             {stat::kSkipped, 0, false, 0, 0},
             {stat::kXPassed, 0, false, 0, 0},
             {stat::kFlaky, 0, false, 0, 0},
             {stat::kWarned, 0, false, 0, 0},
             {stat::kFailed, 0, false, 0, 1},
             {stat::kError, 0, false, 0, 1},
             {stat::kTimeout, 0, false, 0, 1},
             {stat::kStrictXPassed, 0, false, 0, 1},
             {none, 0, false, 2, 1},
             {stat::kFailed, 0, true, 0, 2},
             {none, 0, true, 0, 2},
             {stat::kFailed, 1, true, 0, 3},
             {stat::kPassed, 1, false, 0, 3},
         }) {
        ReporterSession s;
        if (c.counter != none) s.counts[c.counter] = 1;
        s.strict_violations = c.strict;
        StringOutput out;
        EXPECT_EQ(print_summary_section(s, ReporterOpts{}, c.errors, c.interrupted, out), c.expected)
            << c.counter << " " << c.errors << " " << c.interrupted;
    }
}
