/*
 * Checks the terminal reporter, its progress bar and the log writer that prints above it, mostly
 * by comparing exact output bytes. Text written through a bar lands in a `Screen`, while the
 * closing sections go to a `StringOutput`, so the tests can tell the two destinations apart.
 * `TtyRun` wires these together and feeds results through `test_started` and `test_completed`;
 * `pre_finish` then releases deferred failures, and `finish` prints the end sections and returns
 * the exit code. The last tests also touch `console::progress_handle()`, which outlives a single
 * test, so each has to leave it without a bar.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "../core/hostile_text.hpp"
#include "core/log_writer.hpp"
#include "core/text/utf8.hpp"
#include "core/types/parallel_context.hpp"
#include "helpers.hpp"
#include "report/format/diagnostic.hpp"
#include "report/progress_bar.hpp"
#include "report/session.hpp"
#include "report/tty.hpp"

using namespace vornale;
using namespace vornale::report;
using namespace vornale::testing_report;
using config::TbStyle;
using config::Verbosity;

namespace {

// Collects everything the bar writes; `draw` off mimics a redirected standard error.
struct Screen {
    // Guards `bytes`, because a bar with a steady tick draws from its own thread while the test
    // polls `text()`.
    std::mutex mutex;
    std::string bytes;
    // The returned callable keeps a pointer to this `Screen`, so the screen has to outlive the bar
    // that holds it and stay at the same address.
    ProgressBar::Writer writer() {
        return [this](std::string_view s) {
            std::lock_guard lock(mutex);
            bytes.append(s);
        };
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

// Member order matters: destruction runs backwards, so the reporter goes first, then the output it
// refers to and the screen its bar writes to.
struct TtyRun {
    Screen screen;
    StringOutput out;
    std::shared_ptr<ProgressBar> bar;
    std::unique_ptr<TtyReporter> reporter;
    explicit TtyRun(ReporterOpts opts, bool draw = false) {
        // `opts` is read here before the next statement moves it away; swapping the two would
        // build the bar from a moved-from object. The final 0 sets no terminal width, so lines are
        // not cut.
        bar = std::make_shared<ProgressBar>(opts.collected, opts.color, screen.writer(), draw, 0);
        // The last argument keeps this bar out of the shared console handle; the `TracingWriter`
        // tests pass true to have it registered.
        reporter = std::make_unique<TtyReporter>(std::move(opts), bar, out, false);
    }
    // The default of 1.25 ms appears as "1.2ms" in the expected lines: 1.25 is exact in binary,
    // and the tie goes to the even digit.
    void done(const TestItem& it, const TestOutcome& o, DurationMs ms = 1.25,
              const ParallelContext* ctx = nullptr) {
        reporter->test_started(it);
        reporter->test_completed(it, o, ctx, ms);
    }
};

// The name column of 30 is what the expected strings pad against: "test_a" has 6 characters and
// gets 24 spaces, "test_p[ 2 ]" has 11 and gets 19.
ReporterOpts opts_with(Verbosity v = Verbosity::Normal, bool color = false, std::uint64_t collected = 0) {
    ReporterOpts o;
    o.verbose = v;
    o.color = color;
    o.collected = collected;
    o.name_width = 30;
    return o;
}

}  // namespace

TEST(TtyRendering, RunningMessage) {
    std::vector<SharedStr> names;
    EXPECT_EQ(running_message(names), "");
    // Equal names are kept, not merged, since two running cases of one test may share a name.
    names = {SharedStr("a"), SharedStr("b"), SharedStr("b")};
    EXPECT_EQ(running_message(names), "a, b, b");
    names.push_back(SharedStr("d"));
    names.push_back(SharedStr("e"));
    // Three names are shown and the rest counted: five names leave "+2 more".
    EXPECT_EQ(running_message(names), "a, b, b, +2 more");
}

TEST(TtyRendering, TruncateName) {
    // The dots count towards the limit: 67 characters and 3 dots make 70. A name of exactly 70 is
    // left whole.
    EXPECT_EQ(truncate_name(std::string(80, 'x'), 70), std::string(67, 'x') + "...");
    EXPECT_EQ(truncate_name(std::string(70, 'x'), 70), std::string(70, 'x'));
    // The dots themselves are not shortened, so a limit below 3 gives a result wider than asked
    // for.
    EXPECT_EQ(truncate_name("abcd", 2), "...");
    // The cut counts columns, not bytes: "é" takes one, "日" two.
    EXPECT_EQ(truncate_name("aaaaé" + std::string(10, 'b'), 8), "aaaaé...");
    // Of 8 columns the dots take 3, leaving 5. Two wide characters use 4 and a third would need 6,
    // so the result is 7 columns wide.
    EXPECT_EQ(truncate_name("日本語のテスト", 8), "日本...");
}

TEST(TtyRendering, HostileNamesKeepTheColumns) {
    // Whatever a test's name holds, its column is cut and padded to the same width, so the
    // durations after it line up.
    for (std::size_t width : {4u, 8u}) {
        auto line_width = [&](std::string_view name) {
            return text::terminal_width(format_test_line(width, false, item("m.py", std::string(name)), passed(), 1.5));
        };
        // A name of exactly `width` plain characters needs neither cutting nor padding, so its
        // line gives the reference width.
        std::size_t expected = line_width(std::string(width, 'x'));
        for (const auto& c : vornale::testing::hostile_texts()) {
            SCOPED_TRACE(c.name);
            EXPECT_LE(text::display_width(truncate_name(c.bytes, width)), width);
            EXPECT_EQ(line_width(c.bytes), expected);
        }
    }
}

TEST(TtyRendering, TestLinesPlain) {
    const std::size_t W = 30;
    auto it = item("m.py", "test_ok");
    auto pit = item("m.py", "test_p", "a-1");
    struct Case {
        TestItem item;
        TestOutcome outcome;
        std::string line;
    };
    // "test_ok" has 7 characters, so the pad fills the rest of the 30-column name field; the space
    // before the duration is separate.
    std::string pad = std::string(W - 7, ' ');
    // A passed line leaves out the parameter id, while the errored one shows it as "test_p[ a-1
    // ]", 13 columns. Skips and expected failures put their reason where the duration would be.
    // For warnings, the trimmed text before each colon is listed and neighbouring repeats are
    // merged: the first two DeprecationWarning lines give one entry, the one after UserWarning
    // gives another, and a line without a colon adds none.
    std::vector<Case> cases = {
        {it, passed(), " ✓      test_ok" + pad + " 12.3ms"},
        {pit, passed({3}), " ·      test_p" + std::string(W - 6, ' ') + " 12.3ms"},
        {it, failed_msg("x"), " FAIL   test_ok" + pad + " 12.3ms"},
        {pit, errored({}), " ERROR  test_p[ a-1 ]" + std::string(W - 13, ' ') + " 12.3ms"},
        {it, skipped("no db"), " SKIP   test_ok" + pad + " no db"},
        {it, xfailed("later"), " XFAIL  test_ok" + pad + " later"},
        {it, xpassed(true), " XPASS  test_ok" + pad + " 12.3ms"},
        {it, timed_out("t"), " TIME   test_ok" + pad + " 12.3ms"},
        {it, flaky("f"), " FLAKY  test_ok" + pad + " 12.3ms"},
        {it, warned("DeprecationWarning: a\nDeprecationWarning: b\n  UserWarning : c\nno colon\nDeprecationWarning: d"),
         " WARN   test_ok" + pad + " 12.3ms  DeprecationWarning, UserWarning, DeprecationWarning"},
        {it, warned("plain"), " WARN   test_ok" + pad + " 12.3ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_test_line(W, false, c.item, c.outcome, 12.34), c.line);
}

TEST(TtyRendering, TestLinesColoured) {
    auto it = item("m.py", "test_ok");
    const std::string R = "\x1b[0m";
    // The label is padded to 5 columns inside its colour. Name, padding and duration share one dim
    // span: 3 spaces fill the 10-column field and one more separates the duration.
    EXPECT_EQ(format_test_line(10, true, it, passed(), 1),
              " \x1b[32m\x1b[2m✓    " + R + "  \x1b[2mtest_ok    1.0ms" + R);
    // "test_p[ 1 ]" takes 11 visible columns, over the field's 10, so just the separating space is
    // left before the duration.
    EXPECT_EQ(format_test_line(10, true, item("m.py", "test_p", "1"), failed_msg("x"), 1),
              " \x1b[31m\x1b[1mFAIL " + R + "  \x1b[36mtest_p" + R + "[ \x1b[37m\x1b[1m1" + R + " ] \x1b[2m1.0ms" + R)
        << "padding counts visible columns only";
    // The flag decides how serious an unexpected pass looks: yellow without it, bold red like a
    // failure with it.
    EXPECT_EQ(outcome_label(xpassed(false), true), "\x1b[33mXPASS" + R);
    EXPECT_EQ(outcome_label(xpassed(true), true), "\x1b[31m\x1b[1mXPASS" + R);
    EXPECT_EQ(outcome_label(timed_out(""), true), "\x1b[38;5;11mTIME " + R);
    EXPECT_EQ(outcome_label(xfailed(""), true), "\x1b[2mXFAIL" + R);
    // A plain pass has no label here, so the check mark in a test line is not this function's
    // result.
    EXPECT_EQ(outcome_label(passed(), true), "");
}

TEST(ProgressBarRender, TemplateWithAndWithoutColour) {
    Screen s;
    ProgressBar plain(10, false, s.writer(), false, 0);
    plain.inc(3);
    plain.set_message("test_a, test_b");
    // `render` returns the line even though drawing is off, which lets tests inspect the bar
    // without a terminal. Without colour there is no spinner.
    EXPECT_EQ(plain.render(), "  3/10  test_a, test_b");
    ProgressBar coloured(10, true, s.writer(), false, 0);
    EXPECT_EQ(coloured.render(), "  0/10  \x1b[36m⣾\x1b[0m  ");
    coloured.finish_and_clear();
    EXPECT_EQ(coloured.render(), "  0/10  \x1b[36m\x1b[0m  ") << "the finished spinner is empty";
    EXPECT_EQ(s.text(), "") << "nothing drawn when the stream is not a terminal";
}

TEST(ProgressBarRender, PrintAboveRedrawsAndClearLeavesNothing) {
    Screen s;
    ProgressBar bar(2, false, s.writer(), true, 0);
    // Setting the message writes nothing by itself; the text shows up with the next draw, as does
    // the new count after `inc` below.
    bar.set_message("test_a");
    bar.print_above("log line");
    EXPECT_EQ(s.text(), "log line\n\r\x1b[K  0/2  test_a") << "nothing to clear before the first draw";
    bar.inc(1);
    bar.print_above("x\ny");
    // Once a bar is on screen, each print first clears its line, writes the text with a closing
    // newline, and then draws the bar again underneath.
    EXPECT_EQ(s.text(), "log line\n\r\x1b[K  0/2  test_a\r\x1b[Kx\ny\n\r\x1b[K  1/2  test_a");
    bar.finish_and_clear();
    EXPECT_TRUE(s.text().ends_with("  1/2  test_a\r\x1b[K"));
    bar.print_above("after");
    EXPECT_TRUE(s.text().ends_with("\r\x1b[Kafter\n")) << "no bar is drawn again once finished";
}

TEST(ProgressBarRender, FitsTheTerminalWidth) {
    Screen s;
    ProgressBar bar(5, false, s.writer(), true, 20);
    bar.set_message("test_one, test_two, test_three");
    bar.print_above("l");
    // The counter part takes 7 columns and the message 12, 19 in all: the bar stops one column
    // short of the terminal's 20.
    EXPECT_TRUE(s.text().ends_with("\r\x1b[K  0/5  test_one, te")) << s.text();
    EXPECT_EQ(text::cut_to_width("日本語", 5), "日本");

    Screen narrow;
    ProgressBar tiny(12345, true, narrow.writer(), true, 8);
    tiny.set_message("test_x");
    tiny.print_above("l");
    // With 8 columns the cut falls inside the counter itself, after 7 columns, so neither spinner
    // nor message is reached.
    EXPECT_TRUE(narrow.text().ends_with("l\n\r\x1b[K  0/123")) << narrow.text();
}

TEST(ProgressBarRender, HostileMessagesAreCutToTheLine) {
    for (const auto& c : vornale::testing::hostile_texts()) {
        SCOPED_TRACE(c.name);
        Screen s;
        ProgressBar bar(5, false, s.writer(), true, 12);
        bar.set_message(std::string(c.bytes) + std::string(c.bytes) + std::string(c.bytes));
        bar.print_above("l");
        std::string shown = s.text();
        // The last clear sequence marks the start of the latest draw; it is 4 bytes long, hence
        // the `at + 4` below.
        auto at = shown.rfind("\r\x1b[K");
        ASSERT_NE(at, std::string::npos) << shown;
        EXPECT_LT(text::terminal_width(std::string_view(shown).substr(at + 4)), 12u) << shown;
    }
}

TEST(TtyReporter, TestLinesFitNarrowTerminals) {
    // Verbose lines of a 70-column name on terminals of 40 to 80 columns, coloured and plain: the
    // name column narrows, and a long skip reason is cut, so that no line reaches the last column.
    std::string long_name = "test_" + std::string(65, 'n');
    for (std::size_t columns : {40u, 60u, 79u, 80u}) {
        for (bool color : {false, true}) {
            Screen s;
            ReporterOpts o = opts_with(Verbosity::Detailed, color, 3);
            o.name_width = 70;
            StringOutput out;
            auto bar = std::make_shared<ProgressBar>(3, color, s.writer(), true, columns);
            TtyReporter reporter(o, bar, out, false);
            // The parameter id adds 35 characters to a name that already fills its 70 columns, so
            // the failed and skipped lines overflow every width tried here unless shortened.
            auto it = item("m.py", long_name, std::optional<std::string>("case-" + std::string(30, 'p')));
            reporter.test_completed(it, passed(), nullptr, 12345.6);
            reporter.test_completed(it, failed_msg("x"), nullptr, 1.5);
            reporter.test_completed(it, skipped(std::string(100, 'r')), nullptr, 1);
            std::string text = s.text();
            std::size_t lines = 0;
            // Bar redraws carry no newline, so a bar and the test line that replaces it arrive as
            // one piece. Dropping everything up to the last clear leaves what stays visible; the
            // final bar has no newline and ends the loop.
            for (std::size_t start = 0; start < text.size();) {
                std::size_t nl = text.find('\n', start);
                if (nl == std::string::npos) break;
                std::string_view line(text.data() + start, nl - start);
                if (auto cr = line.rfind("\r\x1b[K"); cr != std::string_view::npos) line.remove_prefix(cr + 4);
                // Coloured lines have an escape code between the leading space and the label, so
                // the prefix tests miss them and the searches catch them.
                if (line.starts_with(" ✓") || line.starts_with(" FAIL") || line.starts_with(" SKIP") ||
                    line.find("FAIL ") != std::string_view::npos || line.find("SKIP ") != std::string_view::npos ||
                    line.find("✓") != std::string_view::npos) {
                    ++lines;
                    EXPECT_LT(text::terminal_width(line), columns) << columns << " columns: " << line;
                }
                start = nl + 1;
            }
            // Guards the width check above: if the filter matched no lines, that check would pass
            // without testing anything.
            EXPECT_EQ(lines, 3u) << text;
        }
    }
    // At 80 columns the name column keeps 61 of its 70 columns; without a terminal it keeps all.
    EXPECT_EQ(fitted_name_width(70, 80), 61u);
    EXPECT_EQ(fitted_name_width(45, 80), 45u);
    EXPECT_EQ(fitted_name_width(70, 0), 70u);
    // The name column does not shrink below 10, even where that leaves just 2 columns for the
    // rest.
    EXPECT_EQ(fitted_name_width(70, 12), 10u);
    // The ellipsis counts as one of the 4 columns, so "abc" stays; escape codes count as none, and
    // the closing reset is kept so that bold does not leak into later output.
    EXPECT_EQ(fit_line("ab\x1b[1mcdef\x1b[0m", 4, true), "ab\x1b[1mc…\x1b[0m");
    EXPECT_EQ(fit_line("abc", 3, false), "abc");
}

TEST(ProgressBarRender, TickerRedraws) {
    Screen s;
    {
        ProgressBar bar(1, true, s.writer(), true, 0);
        bar.enable_steady_tick(std::chrono::milliseconds(5));
        // Polls for the third spinner frame instead of sleeping a fixed time; the loop gives up
        // after 200 waits of 5 ms, about a second.
        for (int i = 0; i < 200 && s.text().find("⣯") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bar.finish_and_clear();
    }
    std::string t = s.text();
    // The first frame, "⣾", is what an unticked bar renders, so the first tick already shows "⣷".
    EXPECT_NE(t.find("\r\x1b[K  0/1  \x1b[36m⣷\x1b[0m  "), std::string::npos);
    EXPECT_NE(t.find("⣯"), std::string::npos) << "the spinner advances one tick string per tick";
    EXPECT_TRUE(t.ends_with("\r\x1b[K"));
}

TEST(TtyReporter, NormalAllPassedPrintsNoTestLines) {
    TtyRun run(opts_with(Verbosity::Normal, false, 2));
    run.done(item("m.py", "test_a"), passed());
    run.done(item("m.py", "test_b"), passed());
    EXPECT_EQ(run.bar->position(), 2u);
    EXPECT_EQ(run.reporter->finish({}, false, ReporterSession{}), 0);
    EXPECT_EQ(run.screen.text(), "");
    EXPECT_EQ(run.out.text, "\n" + rule_plain() + "\n  no tests ran\n" + rule_plain() + "\n")
        << "the session given here is empty; counts come from the composite's";
}

TEST(TtyReporter, RunningMessageFollowsStartsAndCompletions) {
    TtyRun run(opts_with());
    auto a = item("m.py", "test_a"), b = item("m.py", "test_b");
    run.reporter->test_started(a);
    run.reporter->test_started(b);
    // `opts_with()` leaves the collected total at 0, hence the "/0"; the count may run past it.
    EXPECT_EQ(run.bar->render(), "  0/0  test_a, test_b");
    run.reporter->test_completed(a, passed(), nullptr, 1);
    EXPECT_EQ(run.bar->render(), "  1/0  test_b");
    run.reporter->test_completed(b, passed(), nullptr, 1);
    EXPECT_EQ(run.bar->render(), "  2/0  ");
    // A test announced that then never ran leaves the list without counting.
    run.reporter->test_started(a);
    run.reporter->test_not_run(a);
    EXPECT_EQ(run.bar->render(), "  2/0  ");
}

TEST(TtyReporter, NormalDefersFailuresWithBlocksAndContext) {
    auto inflight = std::make_shared<InFlightSet>();
    // The id carries its file, but the context line in the expected output shows just "test_c".
    inflight->ids.insert("m.py::test_c");
    ParallelContext ctx{inflight, 1};
    TtyRun run(opts_with());
    run.done(item("m.py", "test_p", "1"), failed_msg("p1 boom"));
    run.done(item("m.py", "test_p", "2"), passed());
    run.done(item("m.py", "test_b"), failed_msg("worker boom"), 2, &ctx);
    inflight->ids.clear();  // what was in flight when the result arrived is what is shown
    run.done(item("m.py", "test_x"), xpassed(false));
    run.done(item("m.py", "test_xs"), xpassed(true));
    EXPECT_EQ(run.screen.text(), "") << "nothing above the bar during the run at normal verbosity";
    run.reporter->pre_finish();
    std::string pad = std::string(30, ' ');
    // The passing case and the unexpected pass built with false are absent; the one built with
    // true is listed as a failure, without a detail block.
    EXPECT_EQ(run.screen.text(),
              " FAIL   test_p[ 1 ]" + std::string(30 - 11, ' ') + " 1.2ms\n"
              "      └ p1 boom\n"
              " FAIL   test_b" + std::string(30 - 6, ' ') + " 2.0ms\n"
              "  worker #1 | concurrent: test_c\n"
              "      └ worker boom\n"
              " XPASS  test_xs" + std::string(30 - 7, ' ') + " 1.2ms\n");
}

TEST(TtyReporter, VerbosePrintsEveryLineAsTestsEnd) {
    TtyRun run(opts_with(Verbosity::Detailed));
    run.done(item("m.py", "test_p", "1"), passed());
    run.done(item("m.py", "test_p", "2"), failed_msg("boom"));
    EXPECT_EQ(run.screen.text(), " ✓      test_p" + std::string(24, ' ') + " 1.2ms\n"
                                 " FAIL   test_p[ 2 ]" + std::string(19, ' ') + " 1.2ms\n"
                                 "      └ boom\n");
    run.reporter->pre_finish();
    // The second search starts 4 characters after the first hit, just past "boom", so it finds
    // only a repeat.
    EXPECT_EQ(run.screen.text().find("boom", run.screen.text().find("boom") + 4), std::string::npos)
        << "nothing is listed again at the end";
}

TEST(TtyReporter, FlakyReplacesDeferredAndGroupedFailures) {
    TtyRun run(opts_with());
    run.done(item("m.py", "test_a"), failed_msg("a"));
    run.done(item("m.py", "test_p", "1"), failed_msg("p"));
    // A second completion of the same test stands for a retry: the flaky result withdraws the
    // failure stored earlier, for plain and parametrized tests alike.
    run.done(item("m.py", "test_a"), flaky("passed on retry 1 of 1"));
    run.done(item("m.py", "test_p", "1"), flaky("passed on retry 1 of 1"));
    EXPECT_EQ(run.bar->position(), 4u) << "each completion advances the bar";
    run.reporter->pre_finish();
    EXPECT_EQ(run.screen.text(), "");
}

TEST(TtyReporter, TbNoListsTestLinesOnly) {
    auto o = opts_with();
    o.tb = TbStyle::No;
    TtyRun run(o);
    run.done(item("m.py", "test_a"), failed_msg("a", "m.py", 3));
    run.reporter->pre_finish();
    // The failure's line remains, but the "└" block with its message is gone.
    EXPECT_EQ(run.screen.text(), " FAIL   test_a" + std::string(24, ' ') + " 1.2ms\n");
}

TEST(TtyReporter, TbLinePrintsTheOneLineRecordsOfTheCiReporter) {
    auto inflight = std::make_shared<InFlightSet>();
    inflight->ids.insert("m.py::test_c");
    ParallelContext ctx{inflight, 1};
    auto o = opts_with();
    o.tb = TbStyle::Line;
    TtyRun run(o);
    run.done(item("m.py", "test_a"), failed_msg("boom", "m.py", 12));
    run.done(item("m.py", "test_ok"), passed());
    run.done(item("m.py", "test_t"), timed_out("Test exceeded 1s timeout"), 2, &ctx);
    run.reporter->pre_finish();
    // In this style the worker context is appended to the record instead of getting its own line,
    // and the timeout, which has no line number, shows ":0".
    EXPECT_EQ(run.screen.text(), " FAIL   test_a" + std::string(24, ' ') + " 1.2ms\n"
                                 "FAILED  m.py::test_a   :12   boom\n"
                                 " TIME   test_t" + std::string(24, ' ') + " 2.0ms\n"
                                 "TIMEOUT m.py::test_t   :0   Test exceeded 1s timeout  worker #1 | concurrent: test_c\n");
}

TEST(TtyReporter, EndSectionsGoToStandardOutput) {
    auto o = opts_with();
    o.strict_suite_lines = {"suite line"};
    TtyRun run(o);
    ReporterSession s;
    s.counts[stat::kPassed] = 1;
    // The collection error makes the exit code 3 even though the session counts a pass and no
    // failure.
    EXPECT_EQ(run.reporter->finish({CollectError::message("bad")}, false, s), 3);
    EXPECT_EQ(run.out.text, "\nSTRICT " + rule_plain(7) + "\n  suite line\n\nCOLLECTION ERRORS\n" + rule_plain() +
                                "\nbad\n\n" + rule_plain() + "\n  1 passed · 1 collection error\n" + rule_plain() + "\n");
}

TEST(TracingWriter, AboveTheBarWhileRegisteredThenStandardError) {
    Screen s;
    auto bar = std::make_shared<ProgressBar>(3, false, s.writer(), true, 0);
    // Created before any bar is registered, so the writer has to look up the current bar at each
    // event, not once at construction.
    console::PbMakeWriter writer(console::progress_handle());
    console::register_bar(bar);
    writer.write_event("ERROR something broke\n\n\n");
    writer.write_event(" \n\t");
    writer.write_event(std::string("bad \xff byte\n"));
    // Trailing newlines shrink to one, the event of pure whitespace causes neither text nor a
    // redraw, and the invalid byte 0xFF becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(s.text(), "ERROR something broke\n\r\x1b[K  0/3  \r\x1b[Kbad \xEF\xBF\xBD byte\n\r\x1b[K  0/3  ");
    console::deregister_bar();
    ::testing::internal::CaptureStderr();
    writer.write_event("after the bar\n\n");
    writer.write_event("   ");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after the bar\n");
    EXPECT_TRUE(s.text().ends_with("  0/3  ")) << "nothing more went through the bar";
}

TEST(TracingWriter, TerminalReporterRegistersUntilPreFinish) {
    auto bar = std::make_shared<ProgressBar>(1, false, [](std::string_view) {}, false, 0);
    StringOutput out;
    {
        TtyReporter r(opts_with(), bar, out, true);
        // Registration happens in the constructor, so log events are routed above the bar before
        // the first test starts.
        EXPECT_EQ(console::progress_handle()->bar.get(), bar.get());
        r.pre_finish();
        EXPECT_EQ(console::progress_handle()->bar, nullptr);
    }
}

TEST(TracingWriter, ReporterDroppedWithoutFinishStopsItsBar) {
    Screen s;
    auto bar = std::make_shared<ProgressBar>(1, false, s.writer(), true, 0);
    StringOutput out;
    {
        TtyReporter r(opts_with(), bar, out, true);
        // Puts a bar on the screen, so that there is something to clear when the reporter goes
        // away.
        bar->print_above("x");
    }
    // The test still owns `bar` at this point, so both the deregistration and the clearing come
    // from the reporter's destructor, not from the bar's.
    EXPECT_EQ(console::progress_handle()->bar, nullptr);
    EXPECT_TRUE(s.text().ends_with("\r\x1b[K")) << "the bar is cleared from the screen";
}
