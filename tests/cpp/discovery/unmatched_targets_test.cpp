/*
 * Checks which requested targets are reported as matching no collected item, and the message
 * printed for them. Small hand-made item lists and target ids go into `unmatched_targets`, which
 * hands back the targets that nothing matched. `render_unmatched_targets` is tested apart from it,
 * on a list written out by hand, so a failure there points at the text and not at the matching.
 */
#include <gtest/gtest.h>

#include "discovery/target.hpp"

namespace vornale::discovery::target {
namespace {

// Only the node id is set, so the expectations below rest on ids alone.
TestItemPtr item(const char* id) {
    auto t = std::make_shared<TestItem>();
    t->node_id = NodeId(id);
    return t;
}

TEST(UnmatchedTargets, TargetsWithoutAnItem) {
    std::vector<TestItemPtr> items{item("/r/t.py::test_a"), item("/r/t.py::test_p[1]"), item("/r/t.py::K::test_m"),
                                   item("/r/u.py::test_b")};
    struct Case {
        const char* target;
        bool matched;
    };
    for (const Case& c : {
             // A plain target also covers what lies beneath it: `test_p` is matched by
             // `test_p[1]`, and `K` by `K::test_m`.
             Case{"/r/t.py::test_a", true},
             Case{"/r/t.py::test_p", true},
             Case{"/r/t.py::K", true},
             Case{"/r/t.py::test_nope", false},
             // A parameter id in brackets is matched as a whole, never by prefix.
             Case{"/r/t.py::test_p[1]", true},
             Case{"/r/t.py::test_p[2]", false},
             Case{"/r/t.py::test_a[1]", false},
             // Globs need one match among all collected items, from any file.
             Case{"/r/t.py::test_*", true},
             Case{"/r/*.py::test_b", true},
             Case{"/r/*.py::test_?", true},
             Case{"/r/*.py::nope*", false},
             Case{"/r/t.py::test_p[[]1]", false},  // brackets stand for themselves
             Case{"/r/t.py::test_{x*", false},     // does not compile: matches nothing
         }) {
        // One target per call, so an empty result means that this very target was matched.
        std::vector<NodeId> targets{NodeId(c.target)};
        EXPECT_EQ(unmatched_targets(targets, items).empty(), c.matched) << c.target;
        // With no items collected, even the targets matched above must come back.
        EXPECT_EQ(unmatched_targets(targets, {}).size(), 1u) << c.target;
    }
    std::vector<NodeId> several{NodeId("/r/x.py::a"), NodeId("/r/t.py::test_a"), NodeId("/r/*.py::zz*")};
    std::vector<std::string> texts;
    for (const auto& t : unmatched_targets(several, items)) texts.push_back(t.str());
    EXPECT_EQ(texts, (std::vector<std::string>{"/r/x.py::a", "/r/*.py::zz*"})) << "in target order";
}

TEST(UnmatchedTargets, ItemsOfOtherFilesNeverMatch) {
    std::vector<TestItemPtr> items{item("/r/a.py::test_a"), item("/r/b.py::test_b[1]")};
    // `/r/a.p` is a textual prefix of `/r/a.py` but stays unmatched: an item has to continue a
    // target at a separator, as `test_b[1]` does for `test_b`.
    std::vector<NodeId> targets{NodeId("/r/b.py::test_a"), NodeId("/r/a.py::test_a"), NodeId("/r/b.py::test_b"),
                                NodeId("/r/a.p::test_a"), NodeId("/r/a.py")};
    std::vector<std::string> texts;
    for (const auto& t : unmatched_targets(targets, items)) texts.push_back(t.str());
    // A target without "::" is matched by any item that extends it.
    EXPECT_EQ(texts, (std::vector<std::string>{"/r/b.py::test_a", "/r/a.p::test_a"}));
}

TEST(UnmatchedTargets, MessageShowsTargetsUnderTheRootRelative) {
    // `/rx/t.py` and `/r::test_z` begin with `/r` but not with `/r/`, so they are printed whole.
    std::vector<NodeId> targets{NodeId("/r/tests/test_a.py::test_x"), NodeId("/rx/t.py::test_y"), NodeId("/r::test_z"),
                                NodeId("plain")};
    EXPECT_EQ(render_unmatched_targets(targets, "/r/"),
              "error: no such test\n"
              "  tests/test_a.py::test_x\n"
              "  /rx/t.py::test_y\n"
              "  /r::test_z\n"
              "  plain\n"
              "\n"
              "A node ID that matches no test is a usage error, not an empty run.\n"
              "Nothing ran. See docs/user/reference/exit-codes.md.\n");
}

}  // namespace
}  // namespace vornale::discovery::target
