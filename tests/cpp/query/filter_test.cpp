/*
 * Checks selection on collected test items: matching by node id and glob, choosing the source
 * files that targets name, keeping or moving up the last failed tests, and reporting unregistered
 * markers. Small helpers turn literal ids into items and items back into text, so expected results
 * read as lists of ids. Order matters in these lists: filters keep the input order, and only
 * failed-first sorting changes it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/filter.hpp"

using namespace vornale;
using namespace vornale::discovery;
using namespace vornale::discovery::filter;

namespace {

// Only the id and the markers are set; the other fields keep their defaults.
TestItemPtr item(std::string_view id, std::vector<std::string> marks = {}) {
    auto t = std::make_shared<TestItem>();
    t->node_id = NodeId(id);
    t->markers = MarkerSet::from(marks);
    return t;
}

std::vector<TestItemPtr> items(std::initializer_list<std::string_view> ids) {
    std::vector<TestItemPtr> out;
    for (auto id : ids) out.push_back(item(id));
    return out;
}

// Copies each id into an owned string, so the result does not depend on the items staying alive.
std::vector<std::string> ids_of(const std::vector<TestItemPtr>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i->node_id.to_owned());
    return out;
}

std::vector<NodeId> targets(std::initializer_list<std::string_view> texts) {
    std::vector<NodeId> out;
    for (auto t : texts) out.emplace_back(t);
    return out;
}

}  // namespace

// One way, the target must be the candidate itself or a beginning of it that ends at a "[" or "::"
// boundary: test_x covers test_x[1] but not test_xy. Both ways, the candidate may also be such a
// beginning of the target, as when a file or class is asked whether it can contain the target.
// Case counts in either mode.
TEST(NodeIdRules, PrefixGlobCharsAndEscaping) {
    struct Case {
        std::string candidate, target;
        bool both_ways, expected;
    };
    for (const auto& c : std::vector<Case>{
             {"t.py::test_x", "t.py::test_x", false, true},
             {"t.py::test_x[1]", "t.py::test_x", false, true},
             {"t.py::test_xy", "t.py::test_x", false, false},
             {"t.py::TestK::name", "t.py::TestK", false, true},
             {"t.py::test_x", "t.py::test_x[2]", false, false},
             {"t.py::test_x", "t.py::test_x[2]", true, true},
             {"t.py::TestK", "t.py::TestK::test_y", true, true},
             {"t.py::test_x", "t.py::test_x2", true, false},
             {"T.py::test_x", "t.py::test_x", true, false},
             {"t.py::test_x", "t.py", false, true},
             {"t.py", "t.py::test_x", true, true},
             {"d::t.py::test_x", "d::t.py::test_x[1]", true, true},
         }) {
        EXPECT_EQ(matches_node_id_prefix(c.candidate, c.target, c.both_ways), c.expected)
            << c.candidate << " vs " << c.target << " both_ways=" << c.both_ways;
        // The index by file part gives the same answers among targets of other files.
        LiteralTargets index;
        // The neighbours are chosen to mislead: other.py holds a test of the same name, and t.pyc
        // begins with the text t.py. Neither may change an answer. The row "d::t.py" does the same
        // for a file part that itself contains "::".
        index.add("other.py::test_x");
        index.add(c.target);
        index.add("t.pyc::test_x");
        EXPECT_EQ(index.matches(c.candidate, c.both_ways), c.expected)
            << c.candidate << " vs " << c.target << " both_ways=" << c.both_ways;
    }
    // An index without targets matches nothing, even both ways; callers that take no targets to
    // mean everything have to check for that first.
    LiteralTargets none;
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none.matches("t.py::test_x", true));

    EXPECT_TRUE(contains_glob_chars("a.py::test_*"));
    EXPECT_TRUE(contains_glob_chars("a.py::test_?"));
    EXPECT_TRUE(contains_glob_chars("a.py::test_x[1]"));
    EXPECT_FALSE(contains_glob_chars("a.py::test_x"));
    EXPECT_FALSE(contains_glob_chars("\\\\?\\C:\\a.py::t"));
    EXPECT_TRUE(contains_glob_chars("\\\\?\\C:\\a.py::t*"));
    // Each bracket becomes a class holding just itself: "[" turns into "[[]" and "]" into "[]]",
    // so the escaped text matches the original literally.
    EXPECT_EQ(escape_node_id_brackets("a[1]]b"), "a[[]1[]][]]b");
}

// Each case runs the path from targets to file set to filtered items. The file set tells the
// filter which files are held to the targets; items of other files pass untouched.
TEST(ItemSelection, TargetsAndItemsToSelection) {
    struct Case {
        std::vector<NodeId> targets;
        std::vector<std::string> plain_paths;  // path targets besides the node ids (for the reader)
        std::vector<std::string> expected;
    };
    auto all = items({"a.py::test_x", "a.py::test_x[1]", "a.py::test_x[2]", "a.py::test_x1", "a.py::test_x2",
                      "a.py::TestK::test_m", "b.py::test_y", "b.py::test_y[1]", "b.py::test_z", "c.py::test_c"});
    // In the "*.py::test_z" case the glob in the file part also covers c.py, so c.py::test_c is
    // dropped although c.py is a plain path target. With "b.py::test_z*" c.py is not covered and
    // its item stays. Overlapping targets or their order never reorder the items.
    const std::vector<Case> cases{
        {{}, {}, ids_of(all)},
        {targets({"a.py::test_x"}), {}, {"a.py::test_x", "a.py::test_x[1]", "a.py::test_x[2]"}},
        {targets({"a.py::test_x[1]"}), {}, {"a.py::test_x[1]"}},
        {targets({"a.py::test_*"}), {}, {"a.py::test_x", "a.py::test_x[1]", "a.py::test_x[2]", "a.py::test_x1",
                                          "a.py::test_x2"}},
        {targets({"a.py::TestK"}), {}, {"a.py::TestK::test_m"}},
        {targets({"a.py::test_x2", "a.py::TestK::test_m"}), {}, {"a.py::test_x2", "a.py::TestK::test_m"}},
        // A plain path target for c.py: every item of c.py passes, b.py is held to its node id.
        {targets({"b.py::test_y"}), {"c.py"}, {"b.py::test_y", "b.py::test_y[1]", "c.py::test_c"}},
        // Files named only by a parameter or glob target are held to it too.
        {targets({"b.py::test_y[1]", "a.py::test_x"}), {"c.py"},
         {"a.py::test_x", "a.py::test_x[1]", "a.py::test_x[2]", "b.py::test_y[1]", "c.py::test_c"}},
        {targets({"b.py::test_z*"}), {"c.py"}, {"b.py::test_z", "c.py::test_c"}},
        {targets({"*.py::test_z"}), {"c.py"}, {"b.py::test_z"}},
        // An invalid glob matches nothing and stops nothing.
        {targets({"a.py::test_{x*", "b.py::test_z"}), {}, {"b.py::test_z"}},
    };
    for (const auto& c : cases) {
        // Collection only brings in files named by a target, as a node id or as a plain path.
        auto set = SourceFileSet::of_targets(c.targets);
        auto plain = SourceFileSet::of_paths(c.plain_paths);
        std::vector<TestItemPtr> input;
        for (const auto& i : all)
            if (c.targets.empty() || set.governs(i->module_path()) || plain.governs(i->module_path()))
                input.push_back(i);
        auto kept = filter_by_node_ids(input, c.targets, set);
        EXPECT_EQ(ids_of(kept), c.expected) << (c.targets.empty() ? "" : c.targets.front().str());
        for (std::size_t k = 0; k < kept.size(); ++k) {
            // Shared pointers compare by address, so a copied item with equal content would not be
            // found.
            auto it = std::find(all.begin(), all.end(), kept[k]);
            EXPECT_NE(it, all.end()) << "items are shared, not copied";
        }
    }
}

TEST(ItemSelection, SourceFilesCompareAsPaths) {
    // A doubled slash is equal to a single one, and a glob in the file part covers matching
    // directories. Text without "::" names no file here, so a set built only from such text is
    // empty.
    auto set = SourceFileSet::of_targets(targets({"/r/tests//a.py::t", "/r/g*/b.py::t", "no_separator"}));
    EXPECT_TRUE(set.governs("/r/tests/a.py"));
    EXPECT_TRUE(set.governs("/r/gen/b.py"));
    EXPECT_FALSE(set.governs("/r/tests/c.py"));
    EXPECT_FALSE(set.governs("no_separator"));
    EXPECT_TRUE(SourceFileSet::of_targets(targets({"x"})).empty());
}

TEST(LastFailed, PartitionFilterAndFailedFirst) {
    auto all = items({"a::1", "a::2", "b::1", "b::2[x]"});
    // b::1 stands before a::2 and gone::1 has no item, to show that results follow the item list
    // and stale ids are ignored.
    std::unordered_set<std::string> failed{"b::1", "a::2", "gone::1"};
    EXPECT_EQ(ids_of(filter_last_failed(all, failed)), (std::vector<std::string>{"a::2", "b::1"}));
    // Both halves keep their own order: a::2, b::1 first, then a::1, b::2[x]. With no failures the
    // list is unchanged, while the filter above gives nothing.
    EXPECT_EQ(ids_of(sort_failed_first(all, failed)), (std::vector<std::string>{"a::2", "b::1", "a::1", "b::2[x]"}));
    std::unordered_set<std::string> none;
    EXPECT_TRUE(filter_last_failed(all, none).empty());
    EXPECT_EQ(ids_of(sort_failed_first(all, none)), ids_of(all));
    auto [f, o] = partition_by_failed(all, std::unordered_set<std::string>{"b::2"});
    EXPECT_TRUE(f.empty()) << "membership is exact text";
    EXPECT_EQ(o.size(), 4u);
}

TEST(Markers, UnknownMarkerErrors) {
    // skip, xfail, timeout and inprocess need no registration and raise no error in any of the
    // calls below.
    std::vector<TestItemPtr> list{item("t.py::a", {"skip", "slow"}), item("t.py::b", {"slow", "db", "xfail"}),
                                  item("t.py::c", {"timeout", "inprocess"})};
    // There is one error for each use, not one for each name: slow is reported for both t.py::a
    // and t.py::b.
    auto errors = validate_markers(list, {"db"});
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].text(),
              "unknown marker 'slow' on t.py::a\nHint: register it in pyproject.toml:\n  [tool.vornale]\n"
              "  markers = [\"slow: <description>\"]");
    EXPECT_EQ(errors[1].text().substr(0, 33), "unknown marker 'slow' on t.py::b\n");
    // The three are slow on t.py::a, then slow and db on t.py::b.
    EXPECT_EQ(validate_markers(list, {}).size(), 3u) << "nothing registered: every custom marker is unknown";
    EXPECT_TRUE(validate_markers(list, {"slow", "db"}).empty());
}
