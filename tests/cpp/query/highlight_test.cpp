/*
 * Checks the terminal colouring of Python source. The main table compares exact output by token
 * kind; the other tests rely on one invariant that holds for valid and broken input alike:
 * removing the colour escapes gives back the source byte for byte. Excerpts that are not whole
 * modules count as normal input, so indented fragments and unfinished strings are covered too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "query/highlight.hpp"
#include "scratch.hpp"

using namespace vornale::query;
using querycmd_test::strip_sgr;

namespace {

// The expected text spells out each escape in full. Colour and weight are two separate sequences,
// so joining them into one would fail the table even if it looked the same on a terminal.
const std::string K = "\x1b[36m\x1b[1m";  // keyword
const std::string S = "\x1b[32m";         // string
const std::string N = "\x1b[34m";         // number
const std::string D = "\x1b[36m\x1b[2m";  // decorator
const std::string R = "\x1b[0m";

std::string kw(const std::string& t) { return K + t + R; }

}  // namespace

TEST(QueryHighlight, StylesByTokenKind) {
    struct Case {
        const char* what;
        std::string source;
        std::string expected;
    };
    // Each styled token carries its own start and reset, hence "@" and "vor" are wrapped
    // separately and "not in" becomes two styled words. Words such as match and type are styled
    // only where the grammar makes them keywords, and "@" only where it starts a decorator.
    const Case cases[] = {
        {"def, string, number", "def f():\n    return 'a' + 1.5\n",
         kw("def") + " f():\n    " + kw("return") + " " + S + "'a'" + R + " + " + N + "1.5" + R + "\n"},
        {"decorator: at sign and first name dim cyan, the rest plain", "@vor.mark.slow\ndef t(): pass",
         D + "@" + R + D + "vor" + R + ".mark.slow\n" + kw("def") + " t(): " + kw("pass")},
        {"comments and blanks copied plain", "x = 1  # if True\n", "x = " + N + "1" + R + "  # if True\n"},
        {"f-string is one token", "y = f\"a{b}c\"\n", "y = " + S + "f\"a{b}c\"" + R + "\n"},
        {"True None imaginary", "z = (True, None, 2j)", "z = (" + kw("True") + ", " + kw("None") + ", " + N + "2j" + R + ")"},
        {"fused keywords styled word by word", "a not in b\n", "a " + kw("not") + " " + kw("in") + " b\n"},
        {"except star", "try:\n    pass\nexcept* E:\n    pass\n",
         kw("try") + ":\n    " + kw("pass") + "\n" + kw("except") + "* E:\n    " + kw("pass") + "\n"},
        {"soft keywords as names stay plain", "match = type = 1\n", "match = type = " + N + "1" + R + "\n"},
        {"match statement keywords", "match x:\n    case 1:\n        pass\n",
         kw("match") + " x:\n    " + kw("case") + " " + N + "1" + R + ":\n        " + kw("pass") + "\n"},
        {"matrix product is not a decorator", "c = a @ b\n", "c = a @ b\n"},
        {"indented method excerpt", "    async def test_ok(self):\n        pass",
         "    " + kw("async") + " " + kw("def") + " test_ok(self):\n        " + kw("pass")},
    };
    for (const auto& c : cases) {
        std::string out = highlight_python(c.source, true);
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_EQ(strip_sgr(out), c.source) << c.what;
        // With colour off the source comes back unchanged.
        EXPECT_EQ(highlight_python(c.source, false), c.source) << c.what;
    }
}

TEST(QueryHighlight, UnterminatedStringEndsTheStyling) {
    std::string source = "x = 1\ns = 'abc\ny = 2\n";
    std::string out = highlight_python(source, true);
    EXPECT_EQ(strip_sgr(out), source);
    // Tokens before the broken literal keep their style; the error does not turn off colouring for
    // the whole text.
    EXPECT_TRUE(out.starts_with("x = " + N + "1" + R)) << out;
    // Nothing after the broken literal is styled.
    EXPECT_EQ(out.find("\x1b", out.find("'abc")), std::string::npos) << out;
}

TEST(QueryHighlight, StylingOnlyAddsEscapes) {
    // Valid and invalid files, with multi-byte text and every token kind the samples hold.
    namespace fs = std::filesystem;
    int seen = 0;
    for (const auto& file : fs::directory_iterator(fs::path(VORNALE_TEST_DATA) / "syntax")) {
        // Binary mode keeps line endings as they are on disk, so the comparison is on the real
        // bytes.
        std::ifstream in(file.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string out = highlight_python(text, true);
        EXPECT_EQ(strip_sgr(out), text) << file.path();
        // Only the first line gains the indent, so the other lines no longer line up with it, as
        // in an excerpt cut from the middle of a file.
        std::string indented = "    " + text;
        EXPECT_EQ(strip_sgr(highlight_python(indented, true)), indented) << file.path();
        ++seen;
    }
    // An empty directory would otherwise let the test pass without checking a sample.
    EXPECT_GT(seen, 0);
    std::string crlf = "def f():\r\n    return 'é' # ü\r\n";
    EXPECT_EQ(strip_sgr(highlight_python(crlf, true)), crlf);
}

TEST(QueryHighlight, DeepNestingIsWalkedWithoutRecursion) {
    // 5000 open parentheses make a tree deep enough to endanger the call stack if each level cost
    // a call.
    std::string source = "x = " + std::string(5000, '(') + "1" + std::string(5000, ')') + "\n";
    std::string out = highlight_python(source, true);
    EXPECT_EQ(strip_sgr(out), source);
}
