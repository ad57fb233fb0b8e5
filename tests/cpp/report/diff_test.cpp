/*
 * Fixes the exact text of comparison diffs. fmt_diff returns nothing for equal texts, a line diff
 * when the texts have several lines or when == compares two collections that can be spread one
 * element per line, and otherwise a left/right pair, with a caret for ==. The tests also call the
 * pieces directly, along with fmt_field_diffs, which lists the fields that differ.
 */
#include <gtest/gtest.h>

#include "report/format/diff.hpp"

using namespace vornale;
using namespace vornale::report::format;

TEST(FmtDiff, EqualOrEmptyGivesNothing) {
    EXPECT_EQ(fmt_diff("", "", "==", false), "");
    EXPECT_EQ(fmt_diff("abc", "abc", "!=", false), "");
    EXPECT_EQ(fmt_diff("[1]", "[1]", "==", true), "");
}

TEST(FmtDiff, TwoLineFormWithCaret) {
    struct Case {
        const char* l;
        const char* r;
        const char* op;
        const char* expected;
    };
    // The caret marks the first differing character, counted after the nine columns of the label:
    // abc and abd share two, so it follows 9 + 2 = 11 spaces. é counts as one column despite its
    // two bytes. [1, 2] and [1,2] would pretty-print alike and leave no line to mark, so they keep
    // the two-line form. != and < get neither caret nor collection diff.
    for (const auto& c : std::vector<Case>{
             {"abc", "abd", "==", "- left:  abc\n+ right: abd\n           ^\n"},
             {"ab", "abc", "==", "- left:  ab\n+ right: abc\n           ^\n"},
             {"", "x", "==", "- left:  \n+ right: x\n         ^\n"},
             {"é1", "é2", "==", "- left:  é1\n+ right: é2\n          ^\n"},
             {"[1, 2]", "[1,2]", "==", "- left:  [1, 2]\n+ right: [1,2]\n            ^\n"},
             {"[1, 2, 3]", "[1, 2, 4]", "!=", "- left:  [1, 2, 3]\n+ right: [1, 2, 4]\n"},
             {"1", "2", "<", "- left:  1\n+ right: 2\n"},
         }) {
        EXPECT_EQ(fmt_diff(c.l, c.r, c.op, false), c.expected) << c.l << " " << c.op << " " << c.r;
    }
}

TEST(FmtDiff, TwoLineFormColoured) {
    EXPECT_EQ(fmt_diff("abc", "abd", "==", true),
              "- left:  \x1b[31m\x1b[1mabc\x1b[0m\n+ right: \x1b[32m\x1b[1mabd\x1b[0m\n         \x1b[2m  ^\x1b[0m\n");
}

TEST(FmtDiff, CollectionLineDiff) {
    // Both sides are spread one element per line before the line diff, so the elements that agree
    // appear once as context.
    EXPECT_EQ(fmt_diff("[1, 2, 3]", "[1, 2, 4]", "==", false),
              "  [\n    1,\n    2,\n-   3,\n+   4,\n  ]\n");
    EXPECT_EQ(fmt_diff("[1, 2, 3]", "[1, 2, 4]", "==", true),
              "\x1b[2m  [\x1b[0m\n\x1b[2m    1,\x1b[0m\n\x1b[2m    2,\x1b[0m\n\x1b[31m\x1b[1m-   3,\x1b[0m\n"
              "\x1b[32m\x1b[1m+   4,\x1b[0m\n\x1b[2m  ]\x1b[0m\n");
    // A truncated representation is never pretty-printed.
    EXPECT_EQ(fmt_diff("[1, ...]", "[2, ...]", "==", false), "- left:  [1, ...]\n+ right: [2, ...]\n          ^\n");
}

TEST(FmtDiff, MultiLineTexts) {
    EXPECT_EQ(fmt_diff("a\nb\nc", "a\nx\nc", "==", false), "  a\n- b\n+ x\n  c\n");
    // Deletions come before insertions within one changed region.
    EXPECT_EQ(fmt_multi_line_diff("a\nb\nc\n", "a\nx\ny\nc\n", false), "  a\n- b\n+ x\n+ y\n  c\n");
    // A last line without a line feed differs from the same line with one.
    EXPECT_EQ(fmt_multi_line_diff("a\nb", "a\nb\n", false), "  a\n- b\n+ b\n");
    EXPECT_EQ(fmt_multi_line_diff("a\r\nb", "a\r\nc", false), "  a\r\n- b\n+ c\n") << "a carriage return stays";
}

TEST(CollectionRepr, Recognition) {
    struct Case {
        const char* text;
        bool yes;
    };
    // Brackets must match at both ends, and a repr cut short with ... is refused. frozenset counts
    // just when it wraps a bracketed collection.
    for (auto c : std::vector<Case>{{"[1]", true},
                                    {"()", true},
                                    {"{'a': 1}", true},
                                    {"[1, ...]", false},
                                    {"[", false},
                                    {"[1)", false},
                                    {"abc", false},
                                    {"frozenset()", false},
                                    {"frozenset({1})", true},
                                    {"frozenset(x)", false}}) {
        EXPECT_EQ(is_collection_repr(c.text), c.yes) << c.text;
    }
}

TEST(CollectionRepr, PrettyPrint) {
    EXPECT_EQ(pretty_print_collection("[1, 'a,b', (2, 3)]"), "[\n  1,\n  'a,b',\n  (2, 3),\n]");
    EXPECT_EQ(pretty_print_collection("(1,)"), "(\n  1,\n)") << "a trailing comma adds nothing";
    EXPECT_EQ(pretty_print_collection("[]"), "[]");
    EXPECT_EQ(pretty_print_collection("[ ]"), "[ ]");
    // The escaped quote does not end the string, so the comma after it stays inside the element.
    EXPECT_EQ(pretty_print_collection("['it\\'s, ok', \"x,y\"]"), "[\n  'it\\'s, ok',\n  \"x,y\",\n]");
    EXPECT_EQ(pretty_print_collection("{'a': [1, 2], 'b': {3, 4}}"), "{\n  'a': [1, 2],\n  'b': {3, 4},\n}");
    EXPECT_EQ(pretty_print_collection("frozenset({1, 2})"), "frozenset({\n  1,\n  2,\n})");
    EXPECT_EQ(pretty_print_collection("[1, , 2]"), "[\n  1,\n  ,\n  2,\n]") << "an empty element is kept";
}

TEST(FieldDiffs, Table) {
    // The heading takes the text before the first parenthesis: Point here, dataclass when there is
    // none, empty for (1, 2). Names are padded to the longest, so x gets three extra spaces to
    // match name.
    std::vector<FieldDiff> d{{"x", "1", "2"}, {"name", "'a'", "'b'"}};
    EXPECT_EQ(fmt_field_diffs(d, "Point(x=1, name='a')", false),
              "field diffs (Point):\n  x     1 != 2\n  name  'a' != 'b'\n");
    EXPECT_EQ(fmt_field_diffs(d, "plain", false).substr(0, 24), "field diffs (dataclass):");
    EXPECT_EQ(fmt_field_diffs(d, "(1, 2)", false).substr(0, 16), "field diffs ():\n");
    EXPECT_EQ(fmt_field_diffs({}, "P()", false), "");
    // Field names line up by terminal columns: a wide name takes two per character.
    std::vector<FieldDiff> wide{{"幅", "1", "2"}, {"ab", "3", "4"}, {"e\xCC\x81", "5", "6"}};
    // e with a combining accent is three bytes but one column, so it is padded by one more space
    // than the two-column names.
    EXPECT_EQ(fmt_field_diffs(wide, "P()", false),
              "field diffs (P):\n  幅  1 != 2\n  ab  3 != 4\n  e\xCC\x81   5 != 6\n");
    EXPECT_EQ(fmt_field_diffs({{"x", "1", "2"}}, "P(x=1)", true),
              "field diffs (P):\n  x  \x1b[31m\x1b[1m1\x1b[0m != \x1b[32m\x1b[1m2\x1b[0m\n");
}
