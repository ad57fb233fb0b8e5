/*
 * Checks how recorded outcomes turn into counters, timings, tips and diagnostics, and how the
 * slowest entries are picked from the timings. Most of it drives record_outcome and then reads the
 * session's public fields, with no printing involved. Calls on one session accumulate, so expected
 * values depend on the order of the calls before them. ASSERT_EQ on a size comes before indexing
 * where a short vector would otherwise be read out of range.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.hpp"
#include "report/session.hpp"

using namespace vornale;
using namespace vornale::report;
using namespace vornale::testing_report;

TEST(DiagnosticFromWire, SeverityFileAndLine) {
    struct Case {
        const char* severity;
        Severity expected;
    };
    // Matching is exact and case-sensitive: "Warning" and "ERROR" fall back to Notice like an
    // unknown word.
    for (auto c : {Case{"error", Severity::Error}, Case{"warning", Severity::Warning}, Case{"Warning", Severity::Notice},
                   Case{"", Severity::Notice}, Case{"notice", Severity::Notice}, Case{"ERROR", Severity::Notice}}) {
        EXPECT_EQ(DiagnosticEntry::from_wire(c.severity, "ctx", "m", "", 0).severity, c.expected) << c.severity;
    }
    auto bare = DiagnosticEntry::from_wire("warning", "doctest.coverage.stale-scope", "msg", "", 0);
    EXPECT_EQ(bare.context, "doctest.coverage.stale-scope");
    EXPECT_EQ(bare.message, "msg");
    EXPECT_FALSE(bare.file.has_value());
    EXPECT_FALSE(bare.line.has_value());
    auto placed = DiagnosticEntry::from_wire("error", "c", "m", "a.py", 7);
    EXPECT_EQ(placed.file, "a.py");
    EXPECT_EQ(placed.line, 7u);
}

TEST(ReporterSession, CountsEveryKindAndTimings) {
    ReporterSession s;
    auto it = item("tests/test_a.py", "test_x");
    // Durations run from 1 to 8 in call order, so the value found at index 7 shows that timings
    // keep that order.
    s.record_outcome(it, passed(), 1);
    s.record_outcome(it, failed_msg("boom"), 2);
    s.record_outcome(it, errored({}), 3);
    s.record_outcome(it, skipped("r"), 4);
    s.record_outcome(it, xfailed("r"), 5);
    s.record_outcome(it, xpassed(false), 6);
    s.record_outcome(it, xpassed(true), 7);
    s.record_outcome(it, timed_out("t"), 8);
    // Eight outcomes add up to 9 because the strict unexpected pass counts twice, once in
    // kXPassed, which reaches 2, and once in its own counter. The array follows the index order of
    // stat, so reordering those constants breaks it.
    std::array<std::uint64_t, stat::kCount> expected{1, 1, 1, 1, 0, 1, 2, 1, 0, 0, 1};
    EXPECT_EQ(s.counts, expected);
    ASSERT_EQ(s.timings.size(), 8u);
    EXPECT_EQ(s.timings[7].duration_ms, 8);
    EXPECT_EQ(s.timings[0].node_id.view(), "tests/test_a.py::test_x");
}

TEST(ReporterSession, TipsFromPassedAndWarned) {
    ReporterSession s;
    // One passed outcome yields one tip per assert line, with the file taken from the part of the
    // node id before "::".
    s.record_outcome(item("tests/test_a.py", "test_x"), passed({3, 9}), 1);
    ASSERT_EQ(s.tips.size(), 2u);
    EXPECT_EQ(s.tips[0], (TipLine{"tests/test_a.py", 3}));
    EXPECT_EQ(s.tips[1], (TipLine{"tests/test_a.py", 9}));

    // Set up by hand because item() always joins a module and a function; an id without the
    // separator must still yield a tip with its line.
    TestItem odd;
    odd.node_id = NodeId("no_separator");
    odd.fn_name = SharedStr("f");
    s.record_outcome(odd, passed({4}), 1);
    EXPECT_EQ(s.tips.back(), (TipLine{"", 4}));

    // A warned outcome feeds three places: a tip for its line, a diagnostic with its message, and
    // the kWarned counter.
    s.record_outcome(item("m.py", "test_w", "1"), warned("DeprecationWarning: old", {12}), 1);
    EXPECT_EQ(s.tips.back(), (TipLine{"m.py", 12}));
    ASSERT_EQ(s.diagnostics.size(), 1u);
    EXPECT_EQ(s.diagnostics[0].context, "test_w") << "the function name, not the node id";
    EXPECT_EQ(s.diagnostics[0].severity, Severity::Warning);
    EXPECT_EQ(s.diagnostics[0].message, "DeprecationWarning: old");
    EXPECT_EQ(s.counts[stat::kWarned], 1u);
}

TEST(ReporterSession, FlakyReplacesCountedFailureNeverBelowZero) {
    ReporterSession s;
    auto it = item("m.py", "test_f");
    s.record_outcome(it, failed_msg("x"), 10);
    // A flaky outcome takes back one count of the kind it replaces, so Failed goes from 1 to 0
    // while kFlaky rises to 1.
    s.record_outcome(it, flaky("passed on retry 1 of 2", OutcomeKind::Failed), 20);
    EXPECT_EQ(s.counts[stat::kFailed], 0u);
    EXPECT_EQ(s.counts[stat::kFlaky], 1u);
    EXPECT_EQ(s.timings.size(), 2u) << "both attempts keep their timing";

    // Failed is already 0 here; the counter is unsigned, so an unchecked decrement would wrap to a
    // huge number.
    s.record_outcome(it, flaky("again", OutcomeKind::Failed), 1);
    EXPECT_EQ(s.counts[stat::kFailed], 0u);
    s.record_outcome(it, timed_out("t"), 1);
    s.record_outcome(it, flaky("t", OutcomeKind::Timeout), 1);
    EXPECT_EQ(s.counts[stat::kTimeout], 0u);
    // Replacing a kind other than a failure or timeout still counts as flaky, which makes this the
    // fourth.
    s.record_outcome(it, flaky("odd", OutcomeKind::Skipped), 1);
    EXPECT_EQ(s.counts[stat::kFlaky], 4u);
}

TEST(ReporterSession, TeardownWarning) {
    ReporterSession s;
    s.record_teardown_warning("end_process", "boom");
    ASSERT_EQ(s.diagnostics.size(), 1u);
    // The name given becomes the context, and the entry has neither file nor line.
    EXPECT_EQ(s.diagnostics[0], (DiagnosticEntry{Severity::Warning, "end_process", "boom", std::nullopt, std::nullopt}));
}

TEST(RunStats, SlowestTestsAndFixtures) {
    RunStats s;
    s.timings = {{NodeId("a"), 5}, {NodeId("b"), 50}, {NodeId("c"), 7}};
    // Asking for more than exist returns the three there are, longest first.
    auto all = s.slowest(5);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].node_id.view(), "b");
    EXPECT_EQ(all[1].node_id.view(), "c");
    EXPECT_EQ(all[2].node_id.view(), "a");
    EXPECT_TRUE(s.slowest(0).empty());
    auto two = s.slowest(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].node_id.view(), "c");

    // The sums are 20 and 10 + 15 = 25, so ranking by setup alone would pick the wrong one.
    s.fixture_timings = {{"setup_only", 20, 1, 0, 0}, {"both", 10, 1, 15, 1}};
    auto f = s.slowest_fixtures(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].name, "both") << "setup plus teardown is the key";
    EXPECT_TRUE(RunStats{}.slowest_fixtures(3).empty());
}
