/*
 * Checks the decisions that can drop a whole test file before it is imported: by node id, by the
 * last failed tests, and by filter expression. Most tests build pre-scan items by hand from short
 * shapes and ask whether the file is kept; the last one runs the real pre-scan on a written file
 * and feeds its items to the expression check. The rule throughout is that a file may be dropped
 * only when no test in it can match, so whatever the pre-scan cannot decide keeps the file.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/filter.hpp"
#include "discovery/prescan.hpp"
#include "query/pre_import.hpp"

using namespace vornale;
using namespace vornale::discovery;
using namespace vornale::discovery::filter;

namespace {

// Shapes are filled by position, so the order of the fields is part of each case: {"t",
// std::nullopt, {}, false, true} is a parametrized test. A new field belongs at the end, or the
// flags in the tables below shift without a compile error.
struct ItemShape {
    std::string name;
    std::optional<std::string> cls = std::nullopt;
    std::vector<std::string> marks = {};
    bool is_async = false;
    bool parametrized = false;
    bool unread = false;
    bool marks_open = false;  // module marks the pre-scan could not read exactly
};

std::vector<PrescanItem> prescanned(std::vector<ItemShape> shapes) {
    std::vector<PrescanItem> out;
    for (auto& s : shapes) {
        PrescanItem item;
        item.name = s.name;
        item.class_name = s.cls;
        // A test counts as a method exactly when its shape names a class.
        item.is_method = s.cls.has_value();
        for (auto& m : s.marks) item.markers.push_back({m, false});
        item.is_async = s.is_async;
        item.parametrized = s.parametrized;
        item.unread_decorators = s.unread;
        // An unread decorator also leaves the marks open, since it may add one. The reverse does
        // not hold: open module marks leave the decorators, and with them the async flag, as read.
        item.marks_open = s.unread || s.marks_open;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

TEST(PreImport, NodeIdTargetsKeepFiles) {
    // The file holds one plain function, test_x, and one method, TestK::test_y.
    auto a = prescanned({{"test_x"}, {"test_y", "TestK"}});
    struct Case {
        std::vector<std::string> targets;
        bool kept;
    };
    // Parameter ids are unknown at this stage, so test_x[1] keeps the file on the strength of
    // test_x alone. test_x2 does not, because a shared beginning counts only up to a "[" or "::"
    // boundary.
    for (const auto& c : std::vector<Case>{
             {{}, true},
             {{"a.py::test_x"}, true},
             {{"a.py::test_x[1]"}, true},      // two-way rule: the case of a known test
             {{"a.py::TestK::test_y[3]"}, true},
             {{"a.py::TestK"}, true},
             {{"a.py::test_x2"}, false},
             {{"b.py::test_x"}, false},
             {{"a.py::test_*"}, true},
             {{"a.py::Test?::test_y"}, true},
             {{"a.py::test_z*"}, false},
             {{"a.py::test_*[1]"}, true},     // the parameter part of a glob is cut here
             {{"a.py::test_x[[]1]"}, true},  // literal here (only "*" and "?" make a glob), two-way
             {{"a.py::test_[xy]"}, false},   // likewise literal, and no test is called that
             {{"a.py::test_{x*"}, false},
             {{"b.py::t", "a.py::TestK::test_y"}, true},
         }) {
        EXPECT_EQ(file_matches_node_ids(a, "a.py", c.targets), c.kept)
            << (c.targets.empty() ? std::string("(none)") : c.targets.front());
    }
    // An empty target list means no restriction, which is different from targets that match
    // nothing.
    EXPECT_TRUE(file_matches_node_ids({}, "a.py", std::vector<std::string>{})) << "no targets keep even an empty file";
    EXPECT_FALSE(file_matches_node_ids({}, "a.py", std::vector<std::string>{"a.py::t"}));
}

TEST(PreImport, LastFailedKeepsFiles) {
    auto t = prescanned({{"test_a"}, {"test_y", "TestK"}});
    struct Case {
        std::vector<std::string> failed;
        bool kept;
    };
    // The parameter part is ignored from its first bracket on, so test_a[x][y] still points to
    // test_a. A further "::inner" names something else and does not count. An empty set keeps no
    // file, unlike an empty list of node id targets.
    for (const auto& c : std::vector<Case>{
             {{"t.py::test_a"}, true},
             {{"t.py::TestK::test_y[3]"}, true},
             {{"t.py::test_a[x][y]"}, true},
             {{"t.py::test_ab"}, false},
             {{"t.py::test_a::inner"}, false},
             {{"u.py::test_a"}, false},
             {{}, false},
         }) {
        std::unordered_set<std::string> set(c.failed.begin(), c.failed.end());
        EXPECT_EQ(file_matches_last_failed(t, "t.py", FailedIndex::of(set)), c.kept)
            << (c.failed.empty() ? std::string("(none)") : c.failed.front());
    }
}

TEST(PreImport, MarkTextMergesModuleMarks) {
    std::vector<std::string> module{"slow", "db", "slow"};
    // The module list names slow twice and t1 carries slow itself. Repeats are dropped only while
    // module marks are merged in: t1 gives "slow,db", whereas t3 without module marks keeps "x,x".
    auto items = prescanned({{"t1", std::nullopt, {"slow"}}, {"t2"}, {"t3", std::nullopt, {"x", "x"}}});
    EXPECT_EQ(query::pre_import_marks(items[0], &module), "slow,db");
    EXPECT_EQ(query::pre_import_marks(items[1], &module), "slow,db") << "no empty piece in front";
    EXPECT_EQ(query::pre_import_marks(items[1], nullptr), "");
    EXPECT_EQ(query::pre_import_marks(items[2], nullptr), "x,x") << "the test's own marks stay as written";
}

TEST(PreImport, ExpressionKeepsFilesThatCanHoldAMatch) {
    struct Case {
        std::string expr;
        std::vector<ItemShape> tests;
        bool kept;
    };
    // An undecided part counts as possibly true under negation too: with unknown marks both
    // mark(api) and !mark(api) keep the file. What is known still decides: a visible slow makes
    // !mark(slow) false whatever else is added, and a known plain function makes mark(api) &
    // async() false.
    const std::vector<Case> cases{
        {"mark(slow)", {{"t", std::nullopt, {"slow"}}}, true},
        {"mark(slow)", {{"t", std::nullopt, {"db"}}}, false},
        {"mark(db)", {{"t"}}, true},  // from the module marks
        {"!mark(db)", {{"t"}}, false},
        {"async()", {{"t"}, {"u", std::nullopt, {}, true}}, true},
        {"async()", {{"t"}}, false},
        {"name(=a.py::TestK::t)", {{"t", "TestK"}}, true},
        {"source(=a.py) & name(t)", {{"t"}}, true},
        // The fixtures a test uses are known only once its module is imported.
        {"uses(db)", {{"t"}}, true},
        {"!uses(db)", {{"t"}}, true},
        {"", {{"t"}}, true},          // does not parse: every file passes here
        {"name(", {{"t"}}, true},
        {"mark(slow)", {}, false},
        // Parameter ids are unknown before import.
        {"name(/\\[1\\]$/)", {{"t"}}, false},
        {"name(/\\[1\\]$/)", {{"t", std::nullopt, {}, false, true}}, true},
        {"name(=a.py::t[1])", {{"t", std::nullopt, {}, false, true}}, true},
        {"!name(t)", {{"t", std::nullopt, {}, false, true}}, false},
        // Decorators the pre-scan cannot read may add marks.
        {"mark(slow)", {{"t", std::nullopt, {}, false, false, true}}, true},
        {"!mark(db)", {{"t", std::nullopt, {}, false, false, true}}, false},
        {"!mark(slow)", {{"t", std::nullopt, {}, false, false, true}}, true},
        {"mark(slow) | async()", {{"t", std::nullopt, {}, false, false, true}}, true},
        // ... and may make a coroutine of the test, or a plain function of a coroutine.
        {"mark(slow) & async()", {{"t", std::nullopt, {}, false, false, true}}, true},
        {"async()", {{"t", std::nullopt, {}, false, false, true}}, true},
        {"!async()", {{"t", std::nullopt, {}, true, false, true}}, true},
        {"!async()", {{"t", std::nullopt, {}, true}}, false},
        // Module marks written in a form the pre-scan cannot read: the marks are undecided, the
        // async flag and the name are not.
        {"mark(api)", {{"t", std::nullopt, {}, false, false, false, true}}, true},
        {"!mark(api)", {{"t", std::nullopt, {}, false, false, false, true}}, true},
        {"!mark(slow)", {{"t", std::nullopt, {"slow"}, false, false, false, true}}, false},
        {"mark(api) & async()", {{"t", std::nullopt, {}, false, false, false, true}}, false},
        {"mark(api) & !name(t)", {{"t", std::nullopt, {}, false, false, false, true}}, false},
    };
    // Each case sees db as a module mark, which is why mark(db) matches a test without marks of
    // its own and !mark(db) rejects it even when its decorators are unread.
    std::vector<std::string> module{"db"};
    for (const auto& c : cases) {
        auto items = prescanned(c.tests);
        EXPECT_EQ(query::file_matches_expression(items, "a.py", c.expr, &module), c.kept) << c.expr;
    }
    // The same expression rejects an unparametrized t in the table above; here the module mark
    // alone makes an id ending in [1] possible.
    std::vector<std::string> module_cases{"parametrize"};
    EXPECT_TRUE(query::file_matches_expression(prescanned({{"t"}}), "a.py", "name(/\\[1\\]$/)", &module_cases))
        << "a module-wide parametrize mark gives parameter ids";
}

TEST(PreImport, PrescanNotesDecoratorsItCannotRead) {
    auto dir = std::filesystem::temp_directory_path() / "vornale_query_prescan_flags";
    std::filesystem::create_directories(dir);
    auto file = dir / "test_flags.py";
    {
        // The inner block closes the stream, so the text is on disk before the pre-scan opens the
        // file.
        std::ofstream out(file);
        out << "import vornale as vor\nimport pytest\n"
               "@vor.mark.slow\ndef test_plain(): pass\n"
               "@vor.mark.parametrize('x', [1, 2])\ndef test_cases(x): pass\n"
               "@pytest.mark.db\ndef test_foreign(): pass\n"
               "@helper\n@vor.mark.parametrize(x=[1])\ndef test_both(x): pass\n"
               "@vor.mark.slow\nclass TestMarked:\n    def test_m(self): pass\n"
               "class TestPlain:\n    def test_p(self): pass\n";
    }
    auto result = prescan_with_ast(file, false);
    // Removed before the first ASSERT, which returns from the test on failure and would leave the
    // directory behind.
    std::filesystem::remove_all(dir);
    auto* tests = std::get_if<prescan_result::Tests>(&result);
    ASSERT_NE(tests, nullptr);
    struct Want {
        std::string name;
        bool parametrized, unread;
    };
    // A pytest mark counts as unread, like @helper. An unread decorator does not hide a readable
    // parametrize beside it, so test_both has both flags. The class decorator on TestMarked is
    // readable and leaves test_m unflagged.
    std::vector<Want> want{{"test_plain", false, false}, {"test_cases", true, false}, {"test_foreign", false, true},
                           {"test_both", true, true},    {"test_m", false, false},    {"test_p", false, false}};
    // The loop indexes items by the positions in want, so a shorter list has to stop the test
    // here.
    ASSERT_EQ(tests->items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(tests->items[i].name, want[i].name);
        EXPECT_EQ(tests->items[i].parametrized, want[i].parametrized) << want[i].name;
        EXPECT_EQ(tests->items[i].unread_decorators, want[i].unread) << want[i].name;
    }
    // So `-E 'mark(db)'` keeps this file for test_foreign, though no mark db is visible.
    EXPECT_TRUE(query::file_matches_expression(tests->items, "t.py", "mark(db)", nullptr));
}
