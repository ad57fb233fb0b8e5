/*
 * Checks how the inspect graph is put together from query entries and what the overview derives
 * from it. GraphBuilder collects entries, resolve_edges links them and build hands over an
 * InspectGraph whose nodes refer to one another by index; relativize_paths then shortens the paths
 * to the root. sample_graph goes through this twice, first with tests and marks and then with
 * fixtures, plugins and dependencies. Several tests share its fixed indices and counts, so a
 * changed sample entry also moves the numbers expected for the overview and its signals.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/graph/builder.hpp"
#include "inspect/overview.hpp"

using namespace vornale::inspect;
using vornale::query::QueryEntry;

namespace {

QueryEntry entry(std::initializer_list<std::pair<std::string, std::string>> fields) {
    QueryEntry e;
    for (auto& [k, v] : fields) e.set(k, v);
    return e;
}

// Symmetry of every link kind, checked over a whole graph.
void expect_symmetric(const InspectGraph& g) {
    // Follows the links from the tests first and then from the fixtures, looking for each at its
    // other end. The ASSERTs check an index before it is used as a subscript; on failure they
    // leave this helper, not the test that called it.
    for (std::size_t t = 0; t < g.tests.size(); ++t) {
        for (auto f : g.tests[t].fixtures) {
            ASSERT_LT(f, g.fixtures.size());
            auto& c = g.fixtures[f].consumers;
            EXPECT_NE(std::find(c.begin(), c.end(), NodeRef{t, NodeKind::Test}), c.end());
        }
        for (auto m : g.tests[t].marks) {
            ASSERT_LT(m, g.marks.size());
            auto& ts = g.marks[m].tests;
            EXPECT_NE(std::find(ts.begin(), ts.end(), t), ts.end());
        }
    }
    for (std::size_t f = 0; f < g.fixtures.size(); ++f) {
        for (auto c : g.fixtures[f].consumers) {
            auto& fs = g.tests[c.index].fixtures;
            EXPECT_NE(std::find(fs.begin(), fs.end(), f), fs.end());
        }
        if (auto c = g.fixtures[f].conftest) {
            auto& fs = g.conftests[*c].fixtures;
            EXPECT_NE(std::find(fs.begin(), fs.end(), f), fs.end());
        }
    }
}

// Built in two steps, as the data arrives: the first graph has relative names when the second
// builder takes it over, while the new entries still have absolute ones, hence the root passed
// with the dependencies. The resulting fixtures are db 0, tmp 1, clock 2 and lonely 3; the second
// db takes no index.
InspectGraph sample_graph() {
    GraphBuilder b;
    b.add_test_entries({entry({{"name", "/r/tests/test_a.py::test_one"}, {"mark", "slow,,db"}}),
                        entry({{"name", "/r/tests/test_a.py::TestX::test_two"}, {"async", "true"}}),
                        entry({{"name", "/r/tests/test_b.py::test_three"}, {"mark", "slow"}})});
    b.add_mark_entries({entry({{"name", "slow"}}), entry({{"name", "unused"}})});
    b.resolve_edges();
    auto g = std::move(b).build();
    g.relativize_paths("/r");  // as the instant tier hands it over
    auto b2 = GraphBuilder::from_graph(std::move(g));
    b2.add_fixture_entries({entry({{"name", "db"}, {"source", "/r/conftest.py"}, {"scope", "session"}}),
                            entry({{"name", "tmp"}, {"source", "/r/tests/conftest.py"}}),
                            entry({{"name", "db"}, {"source", "/r/other.py"}}),
                            entry({{"name", "clock"}, {"source", "<plugin:timey>"}}),
                            entry({{"name", "lonely"}, {"source", "/r/tests/conftest.py"}})});
    b2.add_plugin_entries({entry({{"name", "timey"}, {"protocol", "a,,b"}})});
    // Names are trimmed and empty pieces skipped, so test_one gets db and tmp. test_two gets db
    // and a broken edge for nosuch. test_three[1] is not the id of a test in the graph, so it adds
    // no consumer.
    b2.add_fixture_dep_entries({entry({{"test_node_id", "/r/tests/test_a.py::test_one"}, {"fixture_names", " db , ,tmp"}}),
                                entry({{"test_node_id", "/r/tests/test_a.py::TestX::test_two"}, {"fixture_names", "db,nosuch"}}),
                                entry({{"test_node_id", "/r/tests/test_b.py::test_three[1]"}, {"fixture_names", "db"}})},
                               "/r");
    b2.resolve_edges();
    auto out = std::move(b2).build();
    // A second pass for the sources just added; names that are relative already stay as they are.
    out.relativize_paths("/r");
    return out;
}

}  // namespace

TEST(InspectGraphTest, BuilderLinksNodesBothWaysAndKeepsFirstEntry) {
    auto g = sample_graph();
    expect_symmetric(g);
    ASSERT_EQ(g.tests.size(), 3u);
    EXPECT_EQ(g.tests[0].name, "tests/test_a.py::test_one");
    EXPECT_TRUE(g.tests[1].is_async);
    // Marks: "slow" from the mark entries keeps index 0; "db" is created by the test's list.
    ASSERT_EQ(g.marks.size(), 3u);
    EXPECT_EQ(g.marks[2].name, "db");
    EXPECT_EQ(g.marks[0].tests, (std::vector<std::size_t>{0, 2}));
    // The first "db" entry wins.
    ASSERT_EQ(g.fixtures.size(), 4u);
    EXPECT_EQ(g.fixtures[0].source, "conftest.py");
    EXPECT_EQ(g.fixtures[0].scope, "session");
    EXPECT_EQ(g.fixtures[1].scope, "function");
    EXPECT_EQ(g.fixtures[0].consumers.size(), 2u);  // the parametrized id does not link
    EXPECT_EQ(g.tests[0].fixtures, (std::vector<std::size_t>{0, 1}));
    // Conftests and plugin links.
    ASSERT_EQ(g.conftests.size(), 2u);
    EXPECT_EQ(g.conftests[1].path, "tests/conftest.py");
    EXPECT_EQ(g.conftests[1].fixtures, (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(g.fixtures[2].plugin, std::optional<std::size_t>(0));
    EXPECT_EQ(g.plugins[0].protocols, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(g.fixtures[2].source, "<plugin:timey>");
    // An unknown fixture name becomes a broken edge of its test.
    ASSERT_EQ(g.broken_edges.size(), 1u);
    EXPECT_EQ(g.broken_edges[0].from, (NodeRef{1, NodeKind::Test}));
    EXPECT_EQ(g.broken_edges[0].name, "nosuch");
}

TEST(InspectGraphTest, RebuildingWithTheSameEntriesChangesNothing) {
    auto g = sample_graph();
    auto before = g.all_node_refs();
    // g is passed without a move, as its consumers are compared at the end. Resolving a finished
    // graph again must not double its links, and the repeated db entry must not replace the first
    // one's source.
    auto b = GraphBuilder::from_graph(g);
    b.add_fixture_entries({entry({{"name", "db"}, {"source", "elsewhere.py"}})});
    b.resolve_edges();
    auto again = std::move(b).build();
    EXPECT_EQ(again.all_node_refs(), before);
    EXPECT_EQ(again.fixtures[0].source, "conftest.py");
    EXPECT_EQ(again.fixtures[0].consumers, g.fixtures[0].consumers);
}

// The Python data names the fixtures of a run of tests of one file at once; the graph must come out
// as from one entry per test: the same links in the same order, broken names once per test, a test
// the instant tier does not know left out, a repeated link made once.
TEST(InspectGraphTest, RunsOfTestsLinkAsTheirOwnEntriesDo) {
    auto linked = [](const std::vector<QueryEntry>& deps) {
        GraphBuilder b;
        b.add_test_entries({entry({{"name", "/r/t/test_a.py::test_1"}}), entry({{"name", "/r/t/test_a.py::K::test_2"}}),
                            entry({{"name", "/r/t/test_b.py::test_3"}}), entry({{"name", "/r/t/test_a.py::test_4"}})});
        b.resolve_edges();
        auto g = std::move(b).build();
        g.relativize_paths("/r");
        auto b2 = GraphBuilder::from_graph(std::move(g));
        b2.add_fixture_entries({entry({{"name", "db"}, {"source", "/r/conftest.py"}}),
                                entry({{"name", "web"}, {"source", "/r/conftest.py"}})});
        b2.add_fixture_dep_entries(deps, "/r");
        b2.resolve_edges();
        return std::move(b2).build();
    };
    auto one = [](const char* id, const char* names) { return entry({{"test_node_id", id}, {"fixture_names", names}}); };
    // One entry for several tests of a file: source holds the path once and tests the rest of the
    // ids, one to a line, so test_1 stands for /r/t/test_a.py::test_1.
    auto run = [](const char* source, const char* tests, const char* names) {
        return entry({{"source", source}, {"tests", tests}, {"fixture_names", names}});
    };
    auto per_test = linked({one("/r/t/test_b.py::test_3", "web,db"), one("/r/t/test_a.py::test_1", "db,gone"),
                            one("/r/t/test_a.py::K::test_2", "db,gone"), one("/r/t/test_a.py::test_unknown", "db,gone"),
                            one("/r/t/test_a.py::test_4", "web"), one("/r/t/test_a.py::test_1", "db,web")});
    auto in_runs = linked({run("/r/t/test_b.py", "test_3", "web,db"),
                           run("/r/t/test_a.py", "test_1\nK::test_2\ntest_unknown", "db,gone"),
                           run("/r/t/test_a.py", "test_4", "web"), run("/r/t/test_a.py", "test_1", "db,web")});
    expect_symmetric(in_runs);
    ASSERT_EQ(in_runs.fixtures.size(), 2u);
    for (std::size_t f = 0; f < 2; ++f) EXPECT_EQ(in_runs.fixtures[f].consumers, per_test.fixtures[f].consumers) << f;
    for (std::size_t t = 0; t < in_runs.tests.size(); ++t) EXPECT_EQ(in_runs.tests[t].fixtures, per_test.tests[t].fixtures) << t;
    // db is named by test_3 first, then by test_1 and K::test_2, so the order follows the
    // dependency entries, not the test indices. The second entry for test_1 adds web and leaves db
    // as it is.
    EXPECT_EQ(in_runs.fixtures[0].consumers,
              (std::vector<NodeRef>{{2, NodeKind::Test}, {0, NodeKind::Test}, {1, NodeKind::Test}}));
    EXPECT_EQ(in_runs.tests[0].fixtures, (std::vector<std::size_t>{0, 1}));
    ASSERT_EQ(in_runs.broken_edges.size(), 2u);
    ASSERT_EQ(per_test.broken_edges.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(in_runs.broken_edges[i].from, per_test.broken_edges[i].from);
        EXPECT_EQ(in_runs.broken_edges[i].name, "gone");
    }
}

TEST(InspectGraphTest, ParametrizedSiblings) {
    GraphBuilder b;
    b.add_test_entries({entry({{"name", "t.py::f[1]"}}), entry({{"name", "t.py::g"}}), entry({{"name", "t.py::f[2]]"}})});
    b.resolve_edges();
    auto g = std::move(b).build();
    // The id is what stands between the brackets, and the extra closing bracket of f[2]] is
    // dropped with the other. Both tests belong to t.py::f, so the group size is 2 with the test
    // itself counted, while siblings leaves the test out. g has no id and a size of 0.
    EXPECT_EQ(g.tests[0].param_id, std::optional<std::string>("1"));
    EXPECT_EQ(g.tests[2].param_id, std::optional<std::string>("2"));
    EXPECT_EQ(g.tests[0].siblings, (std::vector<std::size_t>{2}));
    EXPECT_EQ(g.tests[2].param_group_size, 2u);
    EXPECT_EQ(g.tests[1].param_group_size, 0u);
}

TEST(InspectGraphTest, RelativizeComparesWholeComponents) {
    InspectGraph g;
    g.tests.push_back({.name = "/p/proj/tests/t.py::test_a"});
    g.tests.push_back({.name = "/p/project/x.py::t"});
    g.conftests.push_back({.path = "/p/proj", .fixtures = {}});
    g.relativize_paths("/p/proj");
    EXPECT_EQ(g.tests[0].name, "tests/t.py::test_a");
    // /p/project starts with the same characters as /p/proj but is another directory, so it is not
    // cut.
    EXPECT_EQ(g.tests[1].name, "/p/project/x.py::t");
    EXPECT_EQ(g.conftests[0].path, "");
    g.relativize_paths("/p/proj");
    EXPECT_EQ(g.tests[0].name, "tests/t.py::test_a");
}

TEST(InspectGraphTest, NodeOrderAndQueryEntries) {
    auto g = sample_graph();
    auto refs = g.all_node_refs();
    ASSERT_EQ(refs.size(), g.node_count());
    EXPECT_EQ(refs.front().kind, NodeKind::Test);
    EXPECT_EQ(refs[3].kind, NodeKind::Fixture);
    EXPECT_EQ(*g.node_query_entry({0, NodeKind::Test}).get("mark"), "slow,db");
    // A test without marks has an empty mark field, while a fixture has no such field at all and
    // get returns null.
    EXPECT_EQ(*g.node_query_entry({1, NodeKind::Test}).get("mark"), "");
    EXPECT_EQ(g.node_query_entry({0, NodeKind::Fixture}).get("mark"), nullptr);
}

TEST(InspectSignalsTest, Thresholds) {
    auto graph_with = [](std::size_t tests, std::vector<std::size_t> consumers, bool autouse = false,
                         std::string source = "conftest.py") {
        InspectGraph g;
        for (std::size_t i = 0; i < tests; ++i) g.tests.push_back({.name = "t" + std::to_string(i)});
        for (auto n : consumers) {
            FixtureNode f;
            f.name = "f" + std::to_string(g.fixtures.size());
            f.source = source;
            f.autouse = autouse;
            for (std::size_t i = 0; i < n; ++i) f.consumers.push_back({i, NodeKind::Test});
            g.fixtures.push_back(f);
        }
        return g;
    };
    EXPECT_TRUE(detect_signals(InspectGraph{}).empty());
    auto one = detect_signals(graph_with(1, {1}));
    // One of one is more than half, yet gives no signal: a fixture needs more than one consumer.
    EXPECT_TRUE(one.empty());
    auto three = detect_signals(graph_with(3, {2, 1}));
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].message, "1 fixture consumed by >50% of tests");
    // Exactly half does not count: with four tests the fixture with two consumers is left out and
    // the two with three are reported.
    auto four = detect_signals(graph_with(4, {2, 3, 3}));
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].message, "2 fixtures consumed by >50% of tests");
    EXPECT_EQ(four[0].nodes, (std::vector<NodeRef>{{1, NodeKind::Fixture}, {2, NodeKind::Fixture}}));
    // A fixture without consumers is reported when its path ends in conftest.py, even as part of a
    // longer file name. Autouse or a source in a test file keeps it out.
    auto unused = detect_signals(graph_with(4, {0}, false, "pkg/myconftest.py"));
    ASSERT_EQ(unused.size(), 1u);
    EXPECT_EQ(unused[0].message, "1 fixture defined but never consumed");
    EXPECT_TRUE(detect_signals(graph_with(4, {0}, true)).empty());
    EXPECT_TRUE(detect_signals(graph_with(4, {0}, false, "tests/test_x.py")).empty());
}

TEST(InspectOverviewTest, SectionsAndRows) {
    auto g = sample_graph();
    auto ov = OverviewSections::from_graph(g);
    // Gravity: only consumed fixtures, most consumed first, stable.
    ASSERT_EQ(ov.gravity.size(), 2u);
    EXPECT_EQ(ov.gravity[0].name, "db");
    EXPECT_EQ(ov.gravity[0].count, 2u);
    EXPECT_EQ(ov.gravity[1].name, "tmp");
    // Marks with zero tests still appear.
    ASSERT_EQ(ov.marks.size(), 3u);
    EXPECT_EQ(ov.marks[0].name, "slow");
    EXPECT_EQ(ov.marks.back().count, 0u);
    ASSERT_EQ(ov.conftests.size(), 2u);
    EXPECT_EQ(ov.conftests[0].name, "tests/conftest.py");
    // Signals: unused (lonely), broken reference, high fan-in (db: 2 of 3 > 1).
    ASSERT_EQ(ov.signals.size(), 3u);
    EXPECT_EQ(ov.signals[1].message, "1 unresolved fixture reference");
    // Rows run on through the sections: 2 gravity, 3 marks, 2 conftests and 3 signals make 10. Row
    // 2 is thus the first mark and row 7 the first signal, which leads to its fixture, lonely;
    // clock comes from a plugin and is not reported as unused. Row 10 is one past the end.
    EXPECT_EQ(ov.row_count(), 10u);
    EXPECT_EQ(ov.node_ref_at(0), (std::optional<NodeRef>{{0, NodeKind::Fixture}}));
    EXPECT_EQ(ov.node_ref_at(2)->kind, NodeKind::Mark);
    EXPECT_EQ(ov.node_ref_at(7), (std::optional<NodeRef>{{3, NodeKind::Fixture}}));
    EXPECT_EQ(ov.node_ref_at(10), std::nullopt);
}
