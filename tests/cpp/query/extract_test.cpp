/*
 * Checks how test and mark entries are read from Python source text without importing it. Each
 * test writes small modules into a scratch directory, runs an extractor over their paths, and
 * compares the whole result as JSON lines, so a missing, extra or reordered entry fails. The
 * combined extractor for tests and marks is held to the same output as the two separate ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/extract.hpp"
#include "query/format.hpp"
#include "scratch.hpp"

using namespace vornale::query;
using querycmd_test::Scratch;

namespace {

// Entries as JSON lines: every field, keys sorted, so the comparison covers absent fields too.
std::string lines(const std::vector<QueryEntry>& entries) { return format_jsonl(entries); }

// Keys stand in sorted order to match format_jsonl. The values go in unescaped, so a name or path
// holding a quote or backslash would not compare equal.
std::string test_line(const std::string& name, const std::string& source, const char* async, const char* mark) {
    return std::string("{\"async\":\"") + async + "\",\"mark\":\"" + mark + "\",\"name\":\"" + name +
           "\",\"source\":\"" + source + "\"}\n";
}

}  // namespace

// In a.py, parametrize stays out of the mark list, the nested function and the class inside
// TestLogin give nothing, and LoginTests is skipped because its name does not start with Test.
TEST(QueryExtract, TestEntriesFollowTheTestRules) {
    Scratch dir;
    std::string a = dir.write("a.py", R"(import vornale
import vornale as vor
from vornale import mark

@vor.mark.slow
@vornale.mark.slow(reason="x")
@vor.mark.parametrize(x=[1, 2])
@vor.mark.db
def test_one(x):
    pass

async def test_two():
    pass

def helper():
    def test_nested():
        pass

class TestLogin:
    @vor.mark.ui
    async def test_ok(self):
        pass

    class Helper:
        def test_deep(self):
            pass

class LoginTests:
    def test_not_listed(self):
        pass
)");
    // A file that does not parse and a path that does not exist give no entries, and neither stops
    // the files after them: b.py is still listed.
    std::string bad = dir.write("bad.py", "def test_x(:\n    pass\n");
    std::string b = dir.write("b.py", "def test_b():\n    pass\n");
    // Tests only an import can tell: the file is named, none of its tests listed.
    std::string hidden = dir.write("hidden.py", "from vornale import mark\n\n@mark.other\ndef test_one():\n    pass\n"
                                                "if True:\n    def test_in_if():\n        pass\n");
    auto listing = list_test_entries({a, bad, dir.path("missing.py"), hidden, b});
    EXPECT_EQ(listing.unproven, std::vector<std::string>{hidden});
    // The inspector's first picture shows what the pre-scan sees there; its Python data completes it.
    EXPECT_EQ(lines(extract_test_and_mark_entries({hidden}, {}).first), test_line(hidden + "::test_one", hidden, "false", ""));
    auto entries = extract_test_entries({a, bad, dir.path("missing.py"), hidden, b});
    EXPECT_EQ(lines(entries), lines(listing.entries));
    // A mark given twice is listed twice, as the decorators give it.
    EXPECT_EQ(lines(entries), test_line(a + "::test_one", a, "false", "slow,slow,db") +
                                  test_line(a + "::test_two", a, "true", "") +
                                  test_line(a + "::TestLogin::test_ok", a, "true", "ui") +
                                  test_line(b + "::test_b", b, "false", ""));
}

TEST(QueryExtract, MarkEntriesSeededWithRegisteredNamesInByteOrder) {
    Scratch dir;
    std::string a = dir.write("a.py", "import vornale as vor\n@vor.mark.slow\n@vor.mark.slow\ndef test_a():\n    pass\n");
    std::string b = dir.write("b.py",
                              "import vornale as vor\nclass TestX:\n    @vor.mark.Beta\n    @vor.mark.slow\n"
                              "    def test_b(self):\n        pass\n");
    std::string bad = dir.write("c.py", "@vor.mark.broken\ndef test_c(:\n");
    // The files go in as b, a, yet used_in reads a, b, and a.py appears once though it uses slow
    // twice. Registered names without a use keep an empty used_in; the broken file adds no mark.
    // Byte order puts Alpha and Beta before slow.
    auto entries = extract_mark_entries({b, a, bad}, {"slow", "zeta", "Alpha"});
    EXPECT_EQ(lines(entries), "{\"name\":\"Alpha\",\"used_in\":\"\"}\n"
                              "{\"name\":\"Beta\",\"used_in\":\"" + b + "\"}\n"
                              "{\"name\":\"slow\",\"used_in\":\"" + a + "," + b + "\"}\n"
                              "{\"name\":\"zeta\",\"used_in\":\"\"}\n");
}

TEST(QueryExtract, ParallelPassEqualsTheSequentialOnes) {
    Scratch dir;
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        std::string body = "import vornale as vor\n";
        // File i holds i % 4 + 1 tests with marks m0 to m4: i = 3 gives m3, m4, m0, m1. The
        // registered m9 is therefore used nowhere, while m0 is both registered and used.
        for (int j = 0; j <= i % 4; ++j) {
            body += "@vor.mark.m";
            body += std::to_string((i + j) % 5);
            body += "\ndef test_";
            body += std::to_string(j);
            body += "():\n    pass\n";
        }
        // Files 0, 7, 14 and so on do not parse, so the comparison also covers files that fail.
        if (i % 7 == 0) body += "def broken(:\n";
        files.push_back(dir.write("t" + std::to_string(i) + ".py", body));
    }
    std::vector<std::string> registered = {"m9", "m0"};
    auto [tests, marks] = extract_test_and_mark_entries(files, registered);
    EXPECT_EQ(lines(tests), lines(extract_test_entries(files)));
    EXPECT_EQ(lines(marks), lines(extract_mark_entries(files, registered)));
    // Without this, two empty results would pass the comparisons above.
    EXPECT_FALSE(tests.empty());
}
