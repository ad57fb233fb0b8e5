/*
 * Runs the plain console reporter through whole test sessions and compares what it prints. Each
 * test sets options, feeds finished items through CiRun and then calls finish, which gives the
 * exit status. Progress characters come first, failure details follow under their own heading, and
 * the summary counts come after them. The cases vary the traceback style, colour, parallel
 * context, retries and the sections at the end.
 */
#include <gtest/gtest.h>

#include "core/types/parallel_context.hpp"
#include "helpers.hpp"
#include "report/ci.hpp"
#include "report/composite.hpp"
#include "report/reporter.hpp"

using namespace vornale;
using namespace vornale::report;
using namespace vornale::testing_report;
using config::TbStyle;

namespace {

// Owns the output and the reporter that writes to it. The output is declared first, so it is
// destroyed last and outlives the reporter.
struct CiRun {
    StringOutput out;
    ReporterPtr reporter;
    explicit CiRun(ReporterOpts opts) { reporter = make_reporter(std::move(opts), false, ReportFiles{}, {}, out); }
    // Reports the start and the completion together, in that order. The context pointer is null
    // for a run without workers.
    void done(const TestItem& it, const TestOutcome& o, DurationMs ms = 1, const ParallelContext* ctx = nullptr) {
        reporter->test_started(it);
        reporter->test_completed(it, o, ctx, ms);
    }
    // Passes an empty session: the counts in the summary come from the events reported before, not
    // from this argument.
    ExitCode finish(std::vector<CollectError> errors = {}, bool interrupted = false) {
        return reporter->finish(errors, interrupted, ReporterSession{});
    }
};

// A failure with every part the full block can show: place, source line, both sides of the
// comparison and the message.
FailureDiagnostic eq_failure(std::string file, LineNo line) {
    FailureDiagnostic d;
    d.message = "assert 3 == 4";
    d.file = std::move(file);
    d.lineno = line;
    d.source_line = "assert add(1, 2) == 4";
    d.comparison = ComparisonDetail{"3", "4", "==", {}};
    return d;
}

// The block expected for eq_failure("tests/test_a.py", 7). The place heads it and the message
// closes it; failures without source or comparison shrink to the closing line alone, as in later
// tests.
const std::string kBlock =
    "      ┌ tests/test_a.py:7\n"
    "      │\n"
    "      │  assert add(1, 2) == 4\n"
    "      │\n"
    "      │  - left:  3\n"
    "      │  + right: 4\n"
    "      │           ^\n"
    "      │\n"
    "      └ assert 3 == 4\n";

}  // namespace

TEST(CiReporter, WholeRunPlain) {
    ReporterOpts opts;
    opts.collected = 3;
    opts.functions = 3;
    CiRun run(opts);
    run.done(item("tests/test_a.py", "test_ok"), passed());
    run.done(item("tests/test_a.py", "test_bad"), failed(eq_failure("tests/test_a.py", 7)));
    run.done(item("tests/test_a.py", "test_ok2"), passed());
    EXPECT_EQ(run.finish(), 1);
    // The failure happened second, but its block appears only after the complete progress line.
    // The summary names failures before passes, whatever order the tests ran in.
    EXPECT_EQ(run.out.text, "collected 3 items\n\n"
                            ".F.\n"
                            "\nFAILURES " + rule_plain(8) + "\n"
                            "FAILED  tests/test_a.py::test_bad\n" + kBlock + "\n"
                            "\n" + rule_plain() + "\n  1 failed · 2 passed\n" + rule_plain() + "\n");
}

TEST(CiReporter, WholeRunColoured) {
    ReporterOpts opts;
    opts.collected = 2;
    opts.color = true;
    CiRun run(opts);
    run.done(item("tests/test_a.py", "test_bad"), errored({.message = "boom"}));
    // A parametrized case: its heading shows the case id 2 before the function name, and the
    // parameter n = 2 is listed above the message.
    run.done(item("tests/test_a.py", "test_p", "2", {{"n", "2"}}), failed({.message = "no"}));
    EXPECT_EQ(run.finish(), 1);
    // SGR codes: 2 is dim and 0 resets. Further down, 1 is bold, 31 red for a failure and 35
    // magenta for an error.
    const std::string D = "\x1b[2m", R = "\x1b[0m", side = "      " + D + "│" + R;
    const std::string rule = D + rule_plain() + R;
    EXPECT_EQ(run.out.text, "collected 2 items\n\nEF\n"
                            "\nFAILURES " + D + rule_plain(8) + R + "\n" +
                            "\x1b[35m\x1b[1mERROR   tests/test_a.py::test_bad" + R + "\n" +
                            "      " + D + "└" + R + " " + D + "boom" + R + "\n\n" +
                            "\x1b[31m\x1b[1m2" + R + " · " + D + "test_p" + R + "\n" +
                            side + "  " + D + "n" + R + " " + D + "=" + R + " 2\n" + side + "\n" +
                            "      " + D + "└" + R + " " + D + "no" + R + "\n\n" +
                            "\n" + rule + "\n  \x1b[31m\x1b[1m1 failed\x1b[0m · \x1b[35m\x1b[1m1 error\x1b[0m\n" + rule + "\n");
}

TEST(CiReporter, ProgressCharacters) {
    ReporterOpts opts;
    opts.tb = TbStyle::No;
    CiRun run(opts);
    auto it = item("m.py", "t");
    // The outcomes pair off with the expected characters in order. A warned test prints the same
    // dot as a passed one, and both forms of xpassed print X.
    for (const auto& o : {passed(), passed({3}), failed_msg("x"), errored({}), skipped("s"), warned("w"), xfailed("r"),
                          xpassed(false), xpassed(true), timed_out("t"), flaky("f")})
        run.done(it, o);
    EXPECT_EQ(run.finish(), 1);
    // "collected 0 items" and its two newlines take 19 bytes, so a search from 20 skips them and
    // finds the newline that ends the progress line.
    EXPECT_EQ(run.out.text.substr(0, run.out.text.find('\n', 20) + 1), "collected 0 items\n\n.·FEs.xXXTf\n");
    EXPECT_EQ(run.out.text.find("FAILURES"), std::string::npos) << "--tb no holds nothing back";
}

TEST(CiReporter, TbLineRecords) {
    ReporterOpts opts;
    opts.tb = TbStyle::Line;
    CiRun run(opts);
    run.done(item("tests/t.py", "test_f"), failed_msg("boom", "tests/t.py", 12));
    // The error has a line number but no file, and its record still shows :3. The timeout below
    // has neither and is printed with :0.
    run.done(item("tests/t.py", "test_e"), errored({.message = "bad", .lineno = 3}));
    run.done(item("tests/t.py", "test_t"), timed_out("Timeout after 1s"));
    // An xpassed test gets its X and a place in the summary, but no record under FAILURES.
    run.done(item("tests/t.py", "test_x"), xpassed(true));
    EXPECT_EQ(run.finish(), 1);
    EXPECT_EQ(run.out.text, "collected 0 items\n\nFETX\n\nFAILURES " + rule_plain(8) +
                                "\n"
                                "FAILED  tests/t.py::test_f   :12   boom\n"
                                "ERROR   tests/t.py::test_e   :3   bad\n"
                                "TIMEOUT tests/t.py::test_t   :0   Timeout after 1s\n"
                                "\n" + rule_plain() + "\n  1 failed · 1 error · 1 xpassed · 1 timeout\n" + rule_plain() + "\n");
}

TEST(CiReporter, TimeoutBlockUsesErrorHeader) {
    ReporterOpts opts;
    CiRun run(opts);
    run.done(item("m.py", "test_slow"), timed_out("Timeout after 2s"));
    run.finish();
    // In the block style a timeout is headed ERROR, while the line style in the test above writes
    // TIMEOUT.
    EXPECT_NE(run.out.text.find("\nERROR   m.py::test_slow\n      └ Timeout after 2s\n\n"), std::string::npos) << run.out.text;
}

TEST(CiReporter, WorkerContextLine) {
    auto inflight = std::make_shared<InFlightSet>();
    inflight->ids.insert("m.py::test_other");
    // The context names worker 2 and shares the set of running tests. The reporter prints the ids
    // in it without their file, so m.py::test_other becomes test_other.
    ParallelContext ctx{inflight, 2};
    {
        ReporterOpts opts;
        CiRun run(opts);
        run.done(item("m.py", "test_f"), failed_msg("boom"), 1, &ctx);
        run.finish();
        // In the block style the context stands on a line of its own after the block.
        EXPECT_NE(run.out.text.find("FAILED  m.py::test_f\n      └ boom\n\n  worker #2 | concurrent: test_other\n"),
                  std::string::npos)
            << run.out.text;
    }
    {
        ReporterOpts opts;
        opts.tb = TbStyle::Line;
        CiRun run(opts);
        run.done(item("m.py", "test_f"), failed_msg("boom", "m.py", 4), 1, &ctx);
        run.finish();
        // In the line style the context is appended to the record, so that each failure still
        // takes one line.
        EXPECT_NE(run.out.text.find("FAILED  m.py::test_f   :4   boom  worker #2 | concurrent: test_other\n"),
                  std::string::npos)
            << run.out.text;
    }
}

TEST(CiReporter, FlakyRemovesOnlyThatTestsFailure) {
    ReporterOpts opts;
    opts.tb = TbStyle::Line;
    CiRun run(opts);
    run.done(item("m.py", "test_a"), failed_msg("first"));
    // test_ab begins with the name test_a, so matching by prefix would wrongly drop its failure
    // when test_a turns out flaky.
    run.done(item("m.py", "test_ab"), failed_msg("second"));
    run.done(item("m.py", "test_p", "1"), failed_msg("case"));
    run.done(item("m.py", "test_a"), flaky("passed on retry 1 of 1"));
    // The retried parameter case has to match by its case id as well as by its function name.
    run.done(item("m.py", "test_p", "1"), flaky("passed on retry 1 of 1"));
    EXPECT_EQ(run.finish(), 1) << "test_ab still failed";
    // The trailing space keeps this search from hitting test_ab, which must still be listed.
    EXPECT_EQ(run.out.text.find("m.py::test_a "), std::string::npos);
    EXPECT_EQ(run.out.text.find("m.py::test_p"), std::string::npos);
    EXPECT_NE(run.out.text.find("FAILED  m.py::test_ab   :0   second\n"), std::string::npos);
    EXPECT_NE(run.out.text.find("\nFFFff\n"), std::string::npos) << "both attempts stay in the progress line";
}

TEST(CiReporter, NoTestsNoProgressNoHeading) {
    CiRun run(ReporterOpts{});
    // A run without tests counts as success here: status 0 and the words "no tests ran".
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.out.text, "collected 0 items\n\n\n" + rule_plain() + "\n  no tests ran\n" + rule_plain() + "\n");
}

TEST(CiReporter, EndSectionsInOrder) {
    ReporterOpts opts;
    opts.strict_suite_lines = {"m.py  unused-fixture  db"};
    opts.warnings = true;
    CiRun run(opts);
    run.done(item("m.py", "t"), passed());
    run.reporter->record_teardown_warning("end_process", "boom");
    // The collection error decides the status: 3, although the strict line alone would give 1 and
    // the only test passed.
    EXPECT_EQ(run.finish({CollectError::message("git command failed: x")}), 3);
    // The order is fixed: strict lines, collection errors, the summary, and the teardown warning
    // after it.
    EXPECT_EQ(run.out.text, "collected 0 items\n\n.\n"
                            "\nSTRICT " + rule_plain(7) + "\n  m.py  unused-fixture  db\n"
                            "\nCOLLECTION ERRORS\n" + rule_plain() + "\ngit command failed: x\n"
                            "\n" + rule_plain() + "\n  1 passed · 1 collection error\n" + rule_plain() + "\n"
                            "        ┌─ end_process\n        │  boom\n        └─\n" + rule_plain() + "\n");
}
