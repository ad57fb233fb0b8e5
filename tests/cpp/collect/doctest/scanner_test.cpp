// Doctest discovery: the example parser, the docstring owners scanned and the items made.
#include "collect/doctest/scanner.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../../temp_dir.hpp"

namespace vornale::collect::doctest {
namespace {

namespace fs = std::filesystem;

using vornale::test_files::TempDir;

// Expected values are source, output and the zero-based line of the prompt within the docstring.
TEST(DoctestExamples, ParserRules) {
    struct Case {
        std::string name, doc;
        std::vector<DoctestExample> expected;
    };
    // In the first case `>>> b` is the sixth line, hence 5, and the blank line ends the output
    // before it. In the continuation case `...   1)` loses four characters and keeps two spaces,
    // and the bare `...` after `out` adds an empty line to the source, not to the output.
    const std::vector<Case> cases = {
        {"seven lines", ">>> a = 1\n>>> a\n1\n\ntext\n>>> b\n2\n",
         {{"a = 1\n", "", 0}, {"a\n", "1\n", 1}, {"b\n", "2\n", 5}}},
        {"prose only", "Just words.\nMore words.\n", {}},
        {"no space after prompt", ">>>x\n1\n", {}},
        {"continuation after output is source", ">>> f(\n...   1)\nout\n...\n", {{"f(\n  1)\n\n", "out\n", 0}}},
        {"output loses indentation, CRLF", "    >>> x\r\n        value\r\n", {{"x\n", "value\n", 0}}},
        {"bare prompt and prompt of spaces", ">>>\n>>>    \n", {{"\n", "", 0}, {"\n", "", 1}}},
        {"dangling continuation ignored", "... x\n>>> y\n", {{"y\n", "", 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_docstring_examples(c.doc), c.expected) << c.name;
}

// The header flag and the number of examples are independent: either can be present without the
// other, and the header may follow the example.
TEST(DoctestExamples, HeaderDetection) {
    struct Case {
        std::string doc;
        bool header;
        std::size_t examples;
    };
    // Indentation before the header and the singular form are accepted. The word must end the line
    // with one colon, so a trailing space or a second colon makes it ordinary text.
    const std::vector<Case> cases = {
        {"Summary.\n\n    Examples:\n        >>> 1\n        1\n", true, 1},
        {"Example:\n>>> 1\n", true, 1},
        {"Examples: \n>>> 1\n", false, 1},
        {"Examples::\n", false, 0},
        {">>> 1\nExamples:\n", true, 1},
        {"Examples:\n", true, 0},
        {"See examples: below\n", false, 0},
    };
    for (const auto& c : cases) {
        auto [header, examples] = parse_docstring_examples_v2(c.doc);
        EXPECT_EQ(header, c.header) << c.doc;
        EXPECT_EQ(examples.size(), c.examples) << c.doc;
    }
}

// Checks which docstrings are scanned, and that a location gives the line of the `def` or `class`,
// not of the docstring.
TEST(DoctestScan, OwnersNamesAndLines) {
    TempDir dir("doctest_scan");
    std::string file = dir.write("pkg/mod.py",
                                 "\"\"\"Module.\n\n>>> 1\n1\n\"\"\"\n"                           // 1-5
                                 "def two():\n    \"\"\">>> 1\n    1\n    >>> 2\n    2\"\"\"\n"  // 6-10
                                 "def prose():\n    \"\"\"No examples.\"\"\"\n"                  // 11-12
                                 "class Job:\n    \"\"\">>> Job\"\"\"\n"                          // 13-14
                                 "    def run(self):\n        \"\"\">>> run\"\"\"\n"             // 15-16
                                 "        def inner():\n            \"\"\">>> inner\"\"\"\n"     // 17-18
                                 "    class Nested:\n        def deep(self):\n            \"\"\">>> no\"\"\"\n"
                                 "if True:\n    def hidden():\n        \"\"\">>> no\"\"\"\n"
                                 "async def _private():\n    b'>>> bytes are no docstring'\n"
                                 "async def co():\n    \"\"\">>> 1\"\"\"\n");
    auto found = scan_doctests(file);
    // Names start at the file's stem, `mod`, without the package. Functions inside functions,
    // nested classes and definitions under `if` are passed over, and a bytes literal is no
    // docstring. The second number counts examples, so `two` has 2.
    std::vector<DoctestLocation> expected = {
        {"mod", 1, 1}, {"mod.two", 6, 2}, {"mod.Job", 13, 1}, {"mod.Job.run", 15, 1}, {"mod.co", 27, 1},
    };
    EXPECT_EQ(found, expected);
    // A file that does not parse and one that does not exist both give an empty result instead of
    // failing.
    EXPECT_TRUE(scan_doctests(dir.write("bad.py", "def f(:\n    '>>> 1'\n")).empty());
    EXPECT_TRUE(scan_doctests((dir.path / "missing.py").string()).empty());
}

TEST(DoctestItems, OneItemPerDocstringWithDoctestMark) {
    TempDir dir("doctest_items");
    // Both packages contain a util.py, so the item names start alike and the path in the node id
    // has to keep them apart.
    dir.write("pkg/a/__init__.py", "");
    dir.write("pkg/b/__init__.py", "");
    std::string a = dir.write("pkg/a/util.py", "def f():\n    '''>>> 1\n    1\n    >>> 2\n    2'''\n");
    std::string b = dir.write("pkg/b/util.py", "'''>>> 1'''\n");
    // Importing this file would raise. Since the one error expected below belongs to bad.py, this
    // shows that collecting does not run the module.
    std::string plain = dir.write("pkg/b/plain.py", "raise RuntimeError('never imported: nothing to find')\n");
    // The example parser reads a prompt without a space as prose and returns nothing, so
    // collecting needs a check of its own to report it.
    std::string bad = dir.write("pkg/b/bad.py", "def f():\n    '''\n    >>>1 + 1\n    2\n    '''\n");
    auto found = collect_doctest_items({a, b, plain, bad});
    // Two examples in the docstring of `f` still make one item. The count is asserted because the
    // lines below index both items.
    ASSERT_EQ(found.items.size(), 2u);
    const auto& items = found.items;
    EXPECT_EQ(items[0]->node_id.view(), a + "::<doctest>util.f");
    EXPECT_EQ(items[0]->fn_name.view(), "<doctest>util.f");
    EXPECT_EQ(items[0]->lineno, 2u);  // where the docstring begins
    EXPECT_EQ(items[0]->markers, MarkerSet::from({"doctest"}));
    EXPECT_FALSE(items[0]->param_id);
    EXPECT_FALSE(items[0]->is_async);
    EXPECT_EQ(items[1]->node_id.view(), b + "::<doctest>util");
    EXPECT_NE(items[0]->node_id, items[1]->node_id);
    // A malformed example is the file's collection error, never skipped.
    ASSERT_EQ(found.errors.size(), 1u);
    EXPECT_NE(found.errors[0].text().find("lacks blank after >>>"), std::string::npos) << found.errors[0].text();
}

}  // namespace
}  // namespace vornale::collect::doctest
