/*
 * Checks the text card that `format_detail` makes for one query entry: a title line, the fields
 * that belong to the resource, and for tests an excerpt of the source. The excerpt is read from
 * disk when the card is made, so the tests first write Python files through `Scratch` and then put
 * the returned path into the entry's `name` and `source`. Cards are mostly compared whole, which
 * fixes blank lines and padding too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "query/detail.hpp"
#include "scratch.hpp"

using namespace vornale::query;
using querycmd_test::Scratch;
using querycmd_test::strip_sgr;

namespace {

// Field order here does not matter to the card: the fixture row below passes `source` last and
// expects it second.
QueryEntry entry(std::vector<std::pair<std::string, std::string>> fields) {
    QueryEntry e;
    for (auto& [k, v] : fields) e.set(k, v);
    return e;
}

// The layout matters to the excerpt tests: decorators above functions, a comment right after a
// body, two classes with a method of the same name, and blank lines at the end of the text.
const char* kSource = R"(import vornale as vor


@vor.mark.slow
def test_ab():
    assert 1
# trailing comment belongs to test_ab

@vor.mark.db
def test_decorated():
    x = 1


class TestFirst:
    def test_same(self):
        return "first"

    def test_other(self):
        pass


class TestSecond:
    def test_same(self):
        return "second"

def test_last():
    pass


)";

}  // namespace

// A value with a comma becomes a list, split at the commas and trimmed, so "slow, db" gives two
// items. `uses` is set but not shown for a test. The excerpt starts at `def`, without the
// decorator, keeps the comment that follows the body and drops the blank line after it.
TEST(QueryDetail, CardWithoutColour) {
    Scratch dir;
    std::string path = dir.write("test_a.py", kSource);
    auto card = format_detail(entry({{"name", path + "::test_ab"}, {"source", path}, {"mark", "slow, db"},
                                     {"async", "false"}, {"uses", "tmp"}}),
                              ResourceKind::Tests, false);
    EXPECT_EQ(card, "─── " + path + "::test_ab ───\n\n"
                    "  source:       " + path + "\n"
                    "  mark:\n"
                    "    - slow\n"
                    "    - db\n"
                    "  async:        false\n"
                    "\n"
                    "def test_ab():\n"
                    "    assert 1\n"
                    "# trailing comment belongs to test_ab\n");
}

// Label and padding fill 14 columns after the indent, as in `source:` with 7 spaces and `mark:`
// with 9. The padding has to be worked out from the visible label; counting the escape sequences
// would shift the values.
TEST(QueryDetail, CardWithColourKeepsTheLabelColumn) {
    Scratch dir;
    std::string path = dir.write("m.py", "def test_x():\n    pass\n");
    auto card = format_detail(entry({{"name", path + "::test_x"}, {"source", path}, {"mark", "slow"}, {"async", "true"}}),
                              ResourceKind::Tests, true);
    std::string dim = "\x1b[2m", reset = "\x1b[0m";
    EXPECT_TRUE(card.starts_with(dim + "───" + reset + " \x1b[36m\x1b[1m" + path + "::test_x" + reset + " " + dim +
                                 "───" + reset + "\n\n"))
        << card;
    EXPECT_NE(card.find("  " + dim + "source:" + reset + "       \x1b[34m" + path + reset + "\n"), std::string::npos);
    EXPECT_NE(card.find("  " + dim + "mark:" + reset + "         slow\n"), std::string::npos);
    EXPECT_NE(card.find("  " + dim + "async:" + reset + "        \x1b[32m\x1b[2mtrue" + reset + "\n"), std::string::npos);
    // With the colour sequences removed, the card must equal the plain one, so colour may not
    // change the text or spacing.
    EXPECT_EQ(strip_sgr(card), format_detail(entry({{"name", path + "::test_x"}, {"source", path}, {"mark", "slow"},
                                                    {"async", "true"}}),
                                             ResourceKind::Tests, false));
}

// The resource decides which fields appear and in what order; others, such as `other` and `scope`,
// are dropped. An empty value leaves its field out, but an empty item inside a list is kept:
// "a,,b" gives three items. An entry without a name is titled `<unknown>`.
TEST(QueryDetail, FieldsPerResource) {
    struct Case {
        ResourceKind resource;
        QueryEntry entry;
        std::string expected;
    };
    std::vector<Case> cases = {
        {ResourceKind::Marks, entry({{"name", "slow"}, {"used_in", ""}}), "─── slow ───\n\n"},
        {ResourceKind::Marks, entry({{"name", "slow"}, {"used_in", "a.py,b.py"}}),
         "─── slow ───\n\n  used_in:\n    - a.py\n    - b.py\n"},
        {ResourceKind::Plugins, entry({{"name", "p"}, {"protocol", "reporter"}, {"other", "x"}}),
         "─── p ───\n\n  protocol:     reporter\n"},
        {ResourceKind::Fixtures,
         entry({{"name", "db"}, {"description", "A db, shared"}, {"shared", "true"}, {"autouse", "false"},
                {"async", "false"}, {"scope", "task"}, {"source", "<plugin:x>"}}),
         // A description is prose: its commas do not make it a list.
         "─── db ───\n\n  description:  A db, shared\n  source:       <plugin:x>\n  shared:       true\n"
         "  autouse:      false\n  async:        false\n"},
        {ResourceKind::Tests, entry({{"mark", "a,,b"}}), "─── <unknown> ───\n\n  mark:\n    - a\n    - \n    - b\n"},
        {ResourceKind::Plugins, entry({{"name", "p"}, {"protocol", "abcdefghijklmnopq"}}),
         "─── p ───\n\n  protocol:     abcdefghijklmnopq\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_detail(c.entry, c.resource, false), c.expected);
}

// An excerpt ends before the next definition, decorator or class, with trailing blank lines
// removed and a method's indentation kept. Line endings of `\r\n` come out as `\n`.
TEST(QueryDetail, ExcerptBoundaries) {
    Scratch dir;
    std::string path = dir.write("test_a.py", kSource);
    std::string crlf = dir.write("crlf.py", "def test_c():\r\n    pass\r\n\r\ndef test_d():\r\n    pass\r\n");
    struct Case {
        std::string file, name, excerpt;
    };
    std::vector<Case> cases = {
        {path, "test_decorated", "def test_decorated():\n    x = 1\n"},
        {path, "TestFirst::test_same", "    def test_same(self):\n        return \"first\"\n"},
        // Two classes with a method of one name: each name shows its own class's body.
        {path, "TestSecond::test_same", "    def test_same(self):\n        return \"second\"\n"},
        // A class path the file does not hold falls back to the first definition of the name.
        {path, "TestGone::test_same", "    def test_same(self):\n        return \"first\"\n"},
        {path, "TestFirst::test_other", "    def test_other(self):\n        pass\n"},
        {path, "test_last", "def test_last():\n    pass\n"},
        {crlf, "test_c", "def test_c():\n    pass\n"},
    };
    for (const auto& c : cases) {
        std::string card = format_detail(entry({{"name", c.file + "::" + c.name}, {"source", c.file}}),
                                         ResourceKind::Tests, false);
        // The title is followed by a blank line as well, so the search starts at the source field.
        // The next blank line separates fields from excerpt, and adding 2 skips its two newlines.
        auto cut = card.find("\n\n", card.find("  source:"));
        ASSERT_NE(cut, std::string::npos) << card;
        EXPECT_EQ(card.substr(cut + 2), c.excerpt) << c.name;
    }
    // Not found, or the file gone: the card ends after the fields.
    auto no_def = format_detail(entry({{"name", path + "::test_missing"}, {"source", path}}), ResourceKind::Tests, false);
    EXPECT_EQ(no_def, "─── " + path + "::test_missing ───\n\n  source:       " + path + "\n");
    // `test_c` was found in this file by the loop above, so the file's absence is the one thing
    // that differs now.
    std::filesystem::remove(crlf);
    auto gone = format_detail(entry({{"name", crlf + "::test_c"}, {"source", crlf}}), ResourceKind::Tests, false);
    EXPECT_EQ(gone, "─── " + crlf + "::test_c ───\n\n  source:       " + crlf + "\n");
}
