/*
 * Pins, character for character, the block that fmt_diagnostic_block draws for a test outcome. A
 * test builds a FailureDiagnostic, wraps it with a helper such as failed or errored, and passes it
 * on with an item, a traceback style and two flags, the first for showing locals and the second
 * for colour. Parts of the block without data drop out, down to a bare closing corner. The
 * remaining tests cover suggest_fix, which picks a hint from the message, and the width helpers.
 */
#include <gtest/gtest.h>

#include "../core/hostile_text.hpp"
#include "core/text/utf8.hpp"
#include "helpers.hpp"
#include "report/format/diagnostic.hpp"
#include "report/format/suggestions.hpp"

using namespace vornale;
using namespace vornale::report::format;
using namespace vornale::testing_report;
using config::TbStyle;

namespace {

// The one frame repeats the file, line and source of the diagnostic, so it counts as the failure
// itself: its local n can appear under the source line, and no trace follows.
FailureDiagnostic equality_failure() {
    FailureDiagnostic d;
    d.message = "assert 3 == 4";
    d.file = "tests/test_sum.py";
    d.lineno = 7;
    d.source_line = "assert add(n, 1) == 4";
    d.comparison = ComparisonDetail{"3", "4", "==", {}};
    d.frames = {Frame{"tests/test_sum.py", 7, "test_sum", "assert add(n, 1) == 4", {{"n", "2"}}}};
    return d;
}

}  // namespace

TEST(DiagnosticBlock, EqualityShapePlain) {
    // The n = 2 line comes from the item's parameters, which are printed even though locals are
    // off here. The caret sits nine columns into the text, the width of "- left:  ", because 3 and
    // 4 differ at their first character.
    auto it = item("tests/test_sum.py", "test_sum", "2", {{"n", "2"}});
    EXPECT_EQ(fmt_diagnostic_block(it, failed(equality_failure()), TbStyle::Detail, false, false),
              "      ┌ tests/test_sum.py:7\n"
              "      │\n"
              "      │  n = 2\n"
              "      │\n"
              "      │  assert add(n, 1) == 4\n"
              "      │\n"
              "      │  - left:  3\n"
              "      │  + right: 4\n"
              "      │           ^\n"
              "      │\n"
              "      └ assert 3 == 4\n");
}

TEST(DiagnosticBlock, EqualityShapeColoured) {
    auto it = item("tests/test_sum.py", "test_sum", "2", {{"n", "2"}, {"m", "'x'"}});
    const std::string D = "\x1b[2m", R = "\x1b[0m", side = "      " + D + "│" + R;
    EXPECT_EQ(fmt_diagnostic_block(it, failed(equality_failure()), TbStyle::Detail, true, true),
              "      " + D + "┌" + R + " \x1b[36m\x1b[2mtests/test_sum.py:7" + R + "\n" +
              side + "\n" +
              side + "  " + D + "n" + R + " " + D + "=" + R + " 2" + D + ", " + R + D + "m" + R + " " + D + "=" + R + " 'x'\n" +
              side + "\n" +
              side + "  \x1b[37m\x1b[1massert add(n, 1) == 4" + R + "\n" +
              side + "    " + D + "n" + R + " = " + D + "2" + R + "\n" +
              side + "\n" +
              side + "  - left:  \x1b[31m\x1b[1m3" + R + "\n" +
              side + "  + right: \x1b[32m\x1b[1m4" + R + "\n" +
              side + "           " + D + "^" + R + "\n" +
              side + "\n" +
              "      " + D + "└" + R + " " + D + "assert 3 == 4" + R + "\n");
}

TEST(DiagnosticBlock, EmptyForOtherStylesAndOutcomes) {
    auto it = item("m.py", "t");
    for (auto tb : {TbStyle::Line, TbStyle::No}) {
        EXPECT_EQ(fmt_diagnostic_block(it, failed(equality_failure()), tb, true, false), "");
        EXPECT_EQ(fmt_diagnostic_block(it, timed_out("slow"), tb, true, false), "");
    }
    // Under the Detail style these outcomes still draw nothing, xpassed(true) included. The skip
    // reason contains words that suggest_fix reacts to in an error, so a stray hint would show up
    // here.
    for (const auto& o : {passed(), skipped("shared fixture"), warned("w"), xfailed("r"), xpassed(true), flaky("f")})
        EXPECT_EQ(fmt_diagnostic_block(it, o, TbStyle::Detail, true, false), "");
}

TEST(DiagnosticBlock, TimeoutIsOnlyTheClosing) {
    auto it = item("m.py", "t");
    EXPECT_EQ(fmt_diagnostic_block(it, timed_out(""), TbStyle::Detail, true, false), "      └\n");
    // The first line of the message follows the corner and later ones go below it behind the side
    // bar. A timeout gets no hint, even with "shared fixture" in its text.
    EXPECT_EQ(fmt_diagnostic_block(it, timed_out("Timeout after 2s\nshared fixture"), TbStyle::Detail, true, false),
              "      └ Timeout after 2s\n      │  shared fixture\n");
}

TEST(DiagnosticBlock, EmptyDiagnosticAndMultiLineMessage) {
    auto it = item("m.py", "t");
    EXPECT_EQ(fmt_diagnostic_block(it, errored({}), TbStyle::Detail, false, false), "      └\n");
    EXPECT_EQ(fmt_diagnostic_block(it, failed_msg("first\r\nsecond\nthird\n"), TbStyle::Detail, false, false),
              "      └ first\n      │  second\n      │  third\n");
}

TEST(DiagnosticBlock, TraceLocalsAndFailureFrame) {
    FailureDiagnostic d;
    d.message = "ValueError: bad";
    d.file = "tests/test_t.py";
    d.lineno = 10;
    d.source_line = "helper(x)";
    // The first frame matches the diagnostic's own location and is drawn as the failure. The other
    // two go under the trace heading; the last has neither source nor locals, so its location line
    // stands alone.
    d.frames = {
        Frame{"tests/test_t.py", 10, "test_t", "helper(x)", {{"x", "1"}}},
        Frame{"src/lib.py", 3, "helper", "raise ValueError('bad')", {{"v", "1"}, {"w", "[]"}}},
        Frame{"src/lib.py", 9, "inner", "", {}},
    };
    auto it = item("tests/test_t.py", "test_t");
    EXPECT_EQ(fmt_diagnostic_block(it, failed(d), TbStyle::Detail, true, false),
              "      ┌ tests/test_t.py:10\n"
              "      │\n"
              "      │  helper(x)\n"
              "      │    x = 1\n"
              "      │\n"
              "      │  trace\n"
              "      │    src/lib.py:3 in helper\n"
              "      │      raise ValueError('bad')\n"
              "      │        v = 1\n"
              "      │        w = []\n"
              "      │\n"
              "      │    src/lib.py:9 in inner\n"
              "      │\n"
              "      └ ValueError: bad\n");
    // Without show-locals, no locals anywhere; without a source line, the failure frame's locals
    // are not shown either.
    std::string plain = fmt_diagnostic_block(it, failed(d), TbStyle::Detail, false, false);
    EXPECT_EQ(plain.find(" = "), std::string::npos);
    d.source_line.clear();
    std::string no_source = fmt_diagnostic_block(it, failed(d), TbStyle::Detail, true, false);
    EXPECT_EQ(no_source.find("x = 1"), std::string::npos);
    EXPECT_NE(no_source.find("v = 1"), std::string::npos);
    // Only the failure frame: no trace heading.
    d.frames.resize(1);
    EXPECT_EQ(fmt_diagnostic_block(it, failed(d), TbStyle::Detail, true, false).find("trace"), std::string::npos);
}

TEST(DiagnosticBlock, ComparisonVariants) {
    auto it = item("m.py", "t");
    // Message and location stay empty, so the block holds nothing but the comparison and a bare
    // corner.
    auto with = [&](ComparisonDetail c) {
        FailureDiagnostic d;
        d.comparison = std::move(c);
        return fmt_diagnostic_block(it, failed(d), TbStyle::Detail, false, false);
    };
    // With no right side there is no diff: the left text stands alone without a sign, and the
    // field table is dropped though a field was passed. When the operator is empty too, the label
    // becomes value.
    EXPECT_EQ(with({"3", "", "==", {{"x", "1", "2"}}}), "      │  left:  3\n      │\n      └\n");
    EXPECT_EQ(with({"x", "", "", {}}), "      │  value: x\n      │\n      └\n");
    EXPECT_EQ(with({"", "", "", {}}), "      └\n");
    EXPECT_EQ(with({"P(x=1)", "P(x=1)", "==", {{"x", "1", "2"}}}),
              "      │\n      │  field diffs (P):\n      │    x  1 != 2\n      └\n")
        << "equal texts: no diff, a separator, then the field table";
    // The texts share the four characters "P(x=", so the caret stands 9 + 4 = 13 columns in. The
    // two bare side lines in a row are expected: one closes the diff, the other opens the field
    // table.
    EXPECT_EQ(with({"P(x=1)", "P(x=2)", "==", {{"x", "1", "2"}}}),
              "      │  - left:  P(x=1)\n      │  + right: P(x=2)\n      │               ^\n      │\n"
              "      │\n      │  field diffs (P):\n      │    x  1 != 2\n      └\n");
}

TEST(DiagnosticBlock, HintLine) {
    auto it = item("m.py", "t");
    FailureDiagnostic d;
    // "can't be used in 'await'" triggers the hint here, just as "cannot be used in 'await'" does
    // in the SuggestFix test.
    d.message = "SharedFixtureMutationError: object can't be used in 'await' expression";
    EXPECT_EQ(fmt_diagnostic_block(it, failed(d), TbStyle::Detail, false, false),
              "      │  hint: The test is async but a fixture returned a non-awaitable value. Mark the fixture as "
              "`async def` or make the test synchronous.\n      │\n      └ " +
                  d.message + "\n");
}

TEST(SuggestFix, Rules) {
    EXPECT_EQ(suggest_fix(failed_msg("x cannot be used in 'await' y")).value().substr(0, 12), "The test is ");
    EXPECT_EQ(suggest_fix(errored({.message = "a shared fixture was changed"})).value().substr(0, 14), "Shared fixture");
    EXPECT_FALSE(suggest_fix(failed_msg("Shared Fixture")).has_value()) << "case-sensitive";
    // Skips and timeouts get no hint even when the words match; failures and errors do.
    EXPECT_FALSE(suggest_fix(skipped("shared fixture")).has_value());
    EXPECT_FALSE(suggest_fix(timed_out("shared fixture")).has_value());
    EXPECT_FALSE(suggest_fix(failed_msg("")).has_value());
}

TEST(PadTo, VisibleWidth) {
    EXPECT_EQ(pad_to("ab", 4), "ab  ");
    // Escape sequences take no columns: ab counts 2, so two spaces are added after the reset.
    EXPECT_EQ(pad_to("\x1b[36mab\x1b[0m", 4), "\x1b[36mab\x1b[0m  ");
    EXPECT_EQ(pad_to("abcdef", 4), "abcdef");
    EXPECT_EQ(pad_to("日本", 5), "日本 ") << "wide characters count two columns";
}

TEST(PadTo, HostileTextPadsToItsColumns) {
    for (const auto& c : vornale::testing::hostile_texts())
        EXPECT_EQ(vornale::text::terminal_width(pad_to(c.bytes, 30)), 30u) << c.name;
}

TEST(SepWidth, StableAndCapped) {
    auto w = sep_width();
    EXPECT_EQ(sep_width(), w);
    EXPECT_LE(w, 100u);
    if (!isatty(1)) {
        // On a terminal the width may differ, so the fixed 80 is expected just when standard
        // output is not one.
        EXPECT_EQ(w, 80u);
    }
}
