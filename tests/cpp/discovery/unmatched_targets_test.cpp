#include <gtest/gtest.h>

#include "discovery/target.hpp"

namespace vornale::discovery::target {
namespace {

TestItemPtr item(const char* id) {
    auto t = std::make_shared<TestItem>();
    t->node_id = NodeId(id);
    return t;
}

TEST(UnmatchedTargets, LiteralTargetsWithoutAnItem) {
    std::vector<TestItemPtr> items{item("/r/t.py::test_a"), item("/r/t.py::test_p[1]"), item("/r/t.py::K::test_m")};
    std::vector<NodeId> targets{NodeId("/r/t.py::test_a"), NodeId("/r/t.py::test_p"), NodeId("/r/t.py::K"),
                                NodeId("/r/t.py::test_nope"), NodeId("/r/t.py::nope*"), NodeId("/r/t.py::test_a[2]")};
    auto unmatched = unmatched_literal_targets(targets, items);
    std::vector<std::string> texts;
    for (const auto& t : unmatched) texts.push_back(t.str());
    // A parameter id in brackets makes a glob target, so it is never reported either.
    EXPECT_EQ(texts, (std::vector<std::string>{"/r/t.py::test_nope"}));
    EXPECT_EQ(unmatched_literal_targets(targets, {}).size(), 4u);  // globs are never reported
}

TEST(UnmatchedTargets, ItemsOfOtherFilesNeverMatch) {
    std::vector<TestItemPtr> items{item("/r/a.py::test_a"), item("/r/b.py::test_b[1]")};
    std::vector<NodeId> targets{NodeId("/r/b.py::test_a"), NodeId("/r/a.py::test_a"), NodeId("/r/b.py::test_b"),
                                NodeId("/r/a.p::test_a"), NodeId("/r/a.py")};
    std::vector<std::string> texts;
    for (const auto& t : unmatched_literal_targets(targets, items)) texts.push_back(t.str());
    // A target without "::" is matched by any item that extends it.
    EXPECT_EQ(texts, (std::vector<std::string>{"/r/b.py::test_a", "/r/a.p::test_a"}));
}

TEST(UnmatchedTargets, MessageShowsTargetsUnderTheRootRelative) {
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
