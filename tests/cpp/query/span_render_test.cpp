/*
 * Pins the exact text shown for query errors and for diagnostics with source excerpts. The first
 * two tests go from an expression through compile to format_dsl_error, while the last one hands a
 * Diagnostic straight to render_diagnostic to reach layouts the query language does not produce
 * here. The comparisons are on whole strings, so any change to spacing or box characters shows up
 * as a failure.
 */
#include <string>

#include <gtest/gtest.h>

#include "query/compile.hpp"
#include "query/span_render.hpp"

using namespace vornale::query;

namespace {

// The text must fail to compile. If it compiles after all, the EXPECT records that and an empty
// string is returned, because error() may not be called on a result that holds a value.
std::string rendered(std::string_view text) {
    auto r = compile(text, ResourceKind::Tests);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : format_dsl_error(text, r.error());
}

}  // namespace

TEST(SpanRender, DslErrorsAsTheUserSeesThem) {
    struct Case {
        std::string text;
        std::string out;
    };
    // The underline runs from the opening quote to the end of the text, with the label hanging
    // from its middle. In the first case 'abc is four cells wide, so the tee sits at index 4 / 2 =
    // 2; in the tab case 'ab is three wide and it sits at 3 / 2 = 1. The tab itself is printed as
    // four spaces, and the underline shifts with it.
    const std::vector<Case> cases{
        {"name('abc",
         "  × unterminated string literal\n"
         "   ╭────\n"
         " 1 │ name('abc\n"
         "   ·      ──┬─\n"
         "   ·        ╰── string starts here\n"
         "   ╰────\n"
         "  help: close the string with a matching quote character"},
        {"a() | b(/",
         "  × unterminated regex literal\n"
         "   ╭────\n"
         " 1 │ a() | b(/\n"
         "   ·         ┬\n"
         "   ·         ╰── regex starts here\n"
         "   ╰────\n"
         "  help: close the regex with a matching '/'"},
        // Columns count display cells: the wide characters take two each.
        {"名前(\"xy",
         "  × unterminated string literal\n"
         "   ╭────\n"
         " 1 │ 名前(\"xy\n"
         "   ·      ─┬─\n"
         "   ·       ╰── string starts here\n"
         "   ╰────\n"
         "  help: close the string with a matching quote character"},
        {"\tname('ab",
         "  × unterminated string literal\n"
         "   ╭────\n"
         " 1 │     name('ab\n"
         "   ·          ─┬─\n"
         "   ·           ╰── string starts here\n"
         "   ╰────\n"
         "  help: close the string with a matching quote character"},
        {"", "  × empty expression"},
        {"name", "  × expected '(' after predicate name 'name'\n  help: predicates require parentheses: name() or name(value)"},
        {"name(a b)", "  × parse error: expected ')', got 'b'"},
        {"bad()", "  × predicate 'bad' is not valid for resource 'tests'\n  help: valid predicates: name, source, mark, async"},
    };
    for (const auto& c : cases) EXPECT_EQ(rendered(c.text), c.out) << c.text;
}

TEST(SpanRender, SpanOverSeveralLines) {
    std::string text = "a() |\nb() | c('x\ny\nz";
    EXPECT_EQ(rendered(text),
              "  × unterminated string literal\n"
              "   ╭────\n"
              " 1 │     a() |\n"
              " 2 │ ╭─▶ b() | c('x\n"
              " 3 │ │   y\n"
              " 4 │ ├─▶ z\n"
              "   · ╰──── string starts here\n"
              "   ╰────\n"
              "  help: close the string with a matching quote character");
}

TEST(SpanRender, ContextLinesAndWideGutter) {
    std::string source;
    for (int i = 1; i <= 12; ++i) source += "line" + std::to_string(i) + "\n";
    Diagnostic d{"boom", std::nullopt, {{"here", {source.find("line10") + 4, 2}}, {std::nullopt, {0, 1}}}};
    EXPECT_EQ(render_diagnostic(source, d),
              "  × boom\n"
              "    ╭────\n"
              "  1 │ line1\n"
              "    · ─\n"
              "  2 │ line2\n"
              "  3 │ line3\n"
              "  4 │ line4\n"
              "  5 │ line5\n"
              "  6 │ line6\n"
              "  7 │ line7\n"
              "  8 │ line8\n"
              "  9 │ line9\n"
              " 10 │ line10\n"
              "    ·     ─┬\n"
              "    ·      ╰── here\n"
              " 11 │ line11\n"
              "    ╰────");
    // A span past the end is cut, and a message over several lines keeps its margin.
    Diagnostic far{"one\ntwo", "h", {{"end", {100, 5}}}};
    EXPECT_EQ(render_diagnostic("ab", far),
              "  × one\n  │ two\n   ╭────\n 1 │ ab\n   ·   ┬\n   ·   ╰── end\n   ╰────\n  help: h");
}
