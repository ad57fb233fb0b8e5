// Key handling, navigation, search and frames, over a hand-built graph and an in-memory buffer.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/detail.hpp"
#include "inspect/graph/builder.hpp"
#include "inspect/state.hpp"
#include "inspect/ui.hpp"
#include "query/node_id.hpp"

using namespace vornale::inspect;
using term::KeyCode;
using term::KeyEvent;
using vornale::query::QueryEntry;

namespace {

QueryEntry entry(std::initializer_list<std::pair<std::string, std::string>> fields) {
    QueryEntry e;
    for (auto& [k, v] : fields) e.set(k, v);
    return e;
}

// Nodes are referred to by kind and index, and the indices follow the order of the entries: tests
// 0 to 2, then db_session 0, client 1 and clock 2 among the fixtures. The two conftests are not
// added by hand; they come from the fixtures' source paths. The tests below write these indices
// out, so a new entry belongs at the end of its list, and the row and match counts have to be
// worked out again.
InspectGraph graph() {
    GraphBuilder b;
    b.add_test_entries({entry({{"name", "tests/test_db.py::test_insert"}, {"mark", "slow"}}),
                        entry({{"name", "tests/test_db.py::TestX::test_query"}}),
                        entry({{"name", "tests/test_web.py::test_page"}})});
    b.add_fixture_entries({entry({{"name", "db_session"}, {"source", "conftest.py"}}),
                           entry({{"name", "client"}, {"source", "tests/conftest.py"}}),
                           entry({{"name", "clock"}, {"source", "<plugin:timey>"}})});
    b.add_plugin_entries({entry({{"name", "timey"}})});
    // The fixture names are one comma-separated list per test. db_session ends up with two
    // consumers out of three tests, enough for the high fan-in signal, and client with one. The
    // root is empty because the ids are relative already.
    b.add_fixture_dep_entries({entry({{"test_node_id", "tests/test_db.py::test_insert"}, {"fixture_names", "db_session,client"}}),
                               entry({{"test_node_id", "tests/test_db.py::TestX::test_query"}, {"fixture_names", "db_session"}})},
                              "");
    b.resolve_edges();
    return std::move(b).build();
}

InspectApp make_app() {
    InspectApp app;
    app.set_graph(graph());
    return app;
}

KeyEvent ch(char32_t c, bool ctrl = false) { return {KeyCode::Char, c, ctrl}; }
KeyEvent k(KeyCode c) { return {c, 0, false}; }

// Feeds one key event per byte, so the text has to be ASCII. Enter, Esc, Tab and the arrows have
// no letter and go through k.
void keys(InspectApp& app, std::string_view text) {
    for (char c : text) handle_key(app, ch(static_cast<char32_t>(c)));
}

// Draws into a fresh buffer and returns its rows as text. The app is const, yet drawing records
// layout values in it, such as left_pane_columns, which the mouse test reads afterwards. The
// caller sets terminal_width to the buffer's width; this helper does not.
std::vector<std::string> frame(const InspectApp& app, std::uint16_t w, std::uint16_t h) {
    term::Buffer buf(w, h);
    ui::draw(buf, app);
    std::vector<std::string> rows;
    for (std::uint16_t y = 0; y < h; ++y) rows.push_back(buf.row(y));
    return rows;
}

bool contains(const std::vector<std::string>& rows, std::string_view text) {
    for (auto& r : rows)
        if (r.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(InspectNavTest, DirectJump) {
    auto g = graph();
    auto one = resolve_direct_jump(g, "DB_SESS");
    ASSERT_EQ(one.stack.size(), 1u);
    EXPECT_EQ(std::get<screen::Detail>(one.stack[0]).node, (NodeRef{0, NodeKind::Fixture}));
    // An empty name matches all ten nodes: three tests, three fixtures, one mark, two conftests
    // and one plugin. Several hits lead to a list to choose from, with the tests first.
    auto many = resolve_direct_jump(g, "");
    ASSERT_EQ(many.stack.size(), 1u);
    auto& d = std::get<screen::Disambiguation>(many.stack[0]);
    EXPECT_EQ(d.candidates.size(), g.node_count());
    EXPECT_EQ(d.candidates[0].kind, NodeKind::Test);
    EXPECT_TRUE(resolve_direct_jump(g, "nothing-like-this").stack.empty());
}

TEST(InspectNavTest, CaseIgnoringMatch) {
    struct Case {
        std::string text, needle;
        bool found;
    };
    std::vector<Case> cases{
        {"tests/Test_DB.py::test_X", "db.py::test_x", true},
        {"tests/test_db.py", "_DB.", true},
        {"tests/test_db.py", "", true},
        {"abc", "abcd", false},
        {"ÉTÉ::Test", "été::t", true},  // not ASCII: Unicode lower-casing
        {"plain", "é", false},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_lowered(c.text, lower(c.needle)), c.found) << c.text << " " << c.needle;
}

// A name with a file part and :: is looked up as a node id: made relative to the root, then
// compared whole and with its case. An id in brackets is dropped when the graph has just the plain
// test, as with test_insert[3]. There is no fallback to the substring search for such a name, so
// test_ins finds nothing.
TEST(InspectNavTest, DirectJumpByNodeIdIsExact) {
    auto g = graph();
    g.tests.push_back(TestNode{"tests/test_db.py::test_insert_many"});
    struct Case {
        std::string name;
        std::optional<std::size_t> test;  // the test opened, none for the overview
    };
    std::string cwd = vornale::query::working_directory();
    std::vector<Case> cases{
        {"tests/test_db.py::test_insert", 0},  // from the root, never the longer test_insert_many
        {"tests/test_db.py::test_insert_many", 3},
        {"/r/tests/test_db.py::TestX::test_query", 1},
        {"tests/test_db.py::test_insert[3]", 0},
        {"tests/test_db.py::test_ins", std::nullopt},
        {"tests/test_db.py::TEST_INSERT", std::nullopt},
        {cwd + "/../r/x.py::t", std::nullopt},
        {"TestX::test_query", 1},  // a class's test by name: no file, so the name search finds it
    };
    for (const auto& c : cases) {
        auto trail = resolve_direct_jump(g, c.name, "/r");
        if (!c.test) {
            EXPECT_TRUE(trail.stack.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(trail.stack.size(), 1u) << c.name;
        EXPECT_EQ(std::get<screen::Detail>(trail.stack[0]).node, (NodeRef{*c.test, NodeKind::Test})) << c.name;
    }
    // Taken from the working directory: the root is where the process runs.
    auto here = resolve_direct_jump(g, "tests/test_web.py::test_page", cwd);
    ASSERT_EQ(here.stack.size(), 1u);
    EXPECT_EQ(std::get<screen::Detail>(here.stack[0]).node, (NodeRef{2, NodeKind::Test}));
}

TEST(InspectKeysTest, OverviewMovementWrapsAndEntersNodes) {
    auto app = make_app();
    // Rows: db_session(2), client(1); mark slow; conftests conftest.py, tests/conftest.py; high fan-in signal.
    std::size_t rows = screen_row_count(app);
    ASSERT_EQ(rows, 6u);
    handle_key(app, k(KeyCode::Up));
    EXPECT_EQ(std::get<screen::Overview>(app.trail.current()).selection, rows - 1);
    handle_key(app, ch('j'));
    EXPECT_EQ(std::get<screen::Overview>(app.trail.current()).selection, 0u);
    handle_key(app, k(KeyCode::Enter));
    // This reference points into the trail's stack, so it is read before the next keys push or pop
    // a screen.
    auto& d = std::get<screen::Detail>(app.trail.current());
    EXPECT_EQ(d.node, (NodeRef{0, NodeKind::Fixture}));
    ASSERT_EQ(app.history.entries.size(), 1u);
    // db_session's edges: two consumers then its conftest.
    EXPECT_EQ(screen_row_count(app), 3u);
    // Two steps down reach edge 2, the conftest, and l opens it as a second screen on top of the
    // fixture.
    keys(app, "jjl");
    EXPECT_EQ(std::get<screen::Detail>(app.trail.current()).node.kind, NodeKind::Conftest);
    // Two of the three h keys close the two details. The third has nothing left to close, and it
    // must not quit the program.
    keys(app, "hhh");
    EXPECT_TRUE(app.trail.stack.empty());
    EXPECT_FALSE(app.should_quit);
    // History: entering an entry adds a new copy at the front.
    keys(app, "H");
    ASSERT_EQ(app.history.entries.size(), 2u);
    handle_key(app, k(KeyCode::Enter));
    EXPECT_EQ(app.history.entries.size(), 3u);
    EXPECT_EQ(app.history.entries[0], app.history.entries[1]);
    keys(app, "q");
    EXPECT_TRUE(app.should_quit);
}

TEST(InspectKeysTest, SearchModeTypesLettersAndScopes) {
    auto app = make_app();
    keys(app, "/");
    // search_input is set as long as search mode is on, even when the text is empty; resetting it
    // is what ends the mode.
    ASSERT_TRUE(app.search_input);
    keys(app, "jkqhl");  // typed, not navigation
    EXPECT_EQ(*app.search_input, "jkqhl");
    EXPECT_FALSE(app.should_quit);
    for (int i = 0; i < 5; ++i) handle_key(app, k(KeyCode::Backspace));
    handle_key(app, k(KeyCode::Backspace));
    EXPECT_EQ(*app.search_input, "");
    EXPECT_TRUE(app.search.matches.empty());
    keys(app, "test");
    // Context scope on the overview: only the two conftest rows match, no test is listed there.
    EXPECT_EQ(app.search.matches.size(), 2u);
    EXPECT_EQ(app.search.total, 6u);  // the signal row repeats db_session
    handle_key(app, k(KeyCode::Tab));
    EXPECT_TRUE(app.search.global_scope);
    EXPECT_EQ(app.search.total, app.graph->node_count());
    // the three tests and both conftest paths
    EXPECT_EQ(app.search.matches.size(), 5u);
    handle_key(app, k(KeyCode::Up));
    EXPECT_EQ(app.search.selected, 4u);
    handle_key(app, ch('x', true));  // control is ignored in search mode
    EXPECT_EQ(*app.search_input, "testx");
    handle_key(app, k(KeyCode::Esc));
    EXPECT_FALSE(app.search_input);
    EXPECT_TRUE(app.search.query.empty());
    // Expressions over the node entries; an unparsable one is plain text.
    auto g = graph();
    // With a null context the search covers the whole graph. The left side finds test_insert by
    // its mark and the right side the client fixture, two nodes in all.
    EXPECT_EQ(search(g, "mark(slow) | name(client)", nullptr).size(), 2u);
    EXPECT_TRUE(search(g, "(unclosed", nullptr).empty());
    // Ctrl-C quits even in search mode.
    keys(app, "/");
    handle_key(app, ch('c', true));
    EXPECT_TRUE(app.should_quit);
}

TEST(InspectKeysTest, SourceAndEditorTargets) {
    auto app = make_app();
    // Overview row 3 is the conftest.py conftest: no source.
    keys(app, "jjjs");
    EXPECT_FALSE(app.source_view);
    ASSERT_TRUE(app.flash_message);
    EXPECT_EQ(app.flash_message->first, "no source available for conftests");
    keys(app, "e");
    EXPECT_FALSE(app.editor_request);
    // A test's detail: "e" targets the shown node, not the selected edge.
    app.trail = resolve_direct_jump(*app.graph, "test_insert");
    keys(app, "je");
    EXPECT_EQ(app.editor_request, (std::optional<NodeRef>{{0, NodeKind::Test}}));
    keys(app, "s");
    ASSERT_TRUE(app.source_view);
    EXPECT_EQ(app.source_view->path, "tests/test_db.py");
    EXPECT_EQ(app.source_view->title, "T tests/test_db.py::test_insert");
    // The file is not there: the view holds its one error line and does not scroll past it.
    keys(app, "kkj");
    EXPECT_EQ(app.source_view->scroll, 0u);
    // Scrolling stops when the file's last line reaches the bottom of the view.
    app.source_view->lines.assign(10, term::plain("x"));
    // Ten lines in a view of four rows leave 10 - 4 = 6 as the largest scroll, however many j keys
    // follow.
    app.source_rows = 4;
    keys(app, "jjjjjjjjjjjj");
    EXPECT_EQ(app.source_view->scroll, 6u);
    keys(app, "k");
    EXPECT_EQ(app.source_view->scroll, 5u);
    handle_key(app, k(KeyCode::Esc));
    EXPECT_FALSE(app.source_view);
    EXPECT_FALSE(app.should_quit);
}

TEST(InspectDetailTest, LinesAndEdges) {
    auto g = graph();
    auto lines = render_detail(g, {2, NodeKind::Fixture});
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(term::line_text(lines[0]), "F clock");
    EXPECT_EQ(term::line_text(lines[2]), "  scope: function");
    EXPECT_EQ(term::line_text(lines.back()), "    P timey");
    // Edge indices run on across the groups: consumers 0 and 1, then the conftest as 2. Index 3 is
    // past the end and gives an empty result, not an error.
    EXPECT_EQ(edge_node_at(g, {0, NodeKind::Fixture}, 2), (std::optional<NodeRef>{{0, NodeKind::Conftest}}));
    EXPECT_EQ(edge_node_at(g, {0, NodeKind::Fixture}, 3), std::nullopt);
    std::vector<term::Line> preview;
    std::vector<NodeRef> five(5, NodeRef{0, NodeKind::Test});
    styles::preview_edges(preview, five, g);
    ASSERT_EQ(preview.size(), 4u);
    EXPECT_EQ(term::line_text(preview[3]), "  · · · 2 more");
}

TEST(InspectUiTest, PaneWidthsFollowThePreviewLength) {
    // The left pane's share shrinks as the preview grows: 55 columns of 100 for nine lines, 50 for
    // ten and 38 for twenty-one. Nine and ten sit on either side of a step.
    EXPECT_EQ(ui::left_width(100, 9), 55);
    EXPECT_EQ(ui::left_width(100, 10), 50);
    EXPECT_EQ(ui::left_width(100, 21), 38);
    auto app = make_app();
    app.terminal_width = 79;
    EXPECT_FALSE(contains(frame(app, 79, 20), "Preview"));
    app.terminal_width = 80;
    EXPECT_TRUE(contains(frame(app, 80, 20), "Preview"));
}

TEST(InspectUiTest, OverviewFrameTexts) {
    auto app = make_app();
    app.terminal_width = 100;
    auto rows = frame(app, 100, 24);
    EXPECT_TRUE(rows[0].starts_with(" ○ overview"));
    EXPECT_TRUE(contains(rows, " Fixture Gravity"));
    EXPECT_TRUE(contains(rows, "›   F  db_session (2 consumers)"));
    EXPECT_TRUE(contains(rows, "  M  slow (1 test)"));
    EXPECT_TRUE(contains(rows, "  ⚠  1 fixture consumed by >50% of tests"));
    EXPECT_TRUE(rows.back().starts_with(" q Quit  / Search  ? Help  j/k Navigate  l Enter  h Back  H History"));
    // The preview shows the selected fixture.
    EXPECT_TRUE(contains(rows, "  Consumers (2)"));
    // Selection is black on cyan.
    term::Buffer buf(100, 24);
    ui::draw(buf, app);
    // The arguments are column, then row. Row 3 lies below the breadcrumb, the pane's border and
    // the section title, so it holds the first entry, which is the selected one.
    EXPECT_EQ(buf.at(2, 3).style.bg, term::Color::Cyan);
}

TEST(InspectUiTest, BreadcrumbSkipsDisambiguationAndStatusHints) {
    auto app = make_app();
    app.terminal_width = 100;
    app.trail.push(screen::Disambiguation{"x", {{0, NodeKind::Test}}, 0});
    app.trail.push(screen::Detail{{0, NodeKind::Test}, 0});
    auto rows = frame(app, 100, 24);
    EXPECT_TRUE(rows[0].starts_with(" ○ overview › T tests/test_db.py::test_insert "));
    EXPECT_NE(rows.back().find("s Source  e Edit"), std::string::npos);
    EXPECT_TRUE(contains(rows, "  Fixture Dependencies (2)"));
}

TEST(InspectUiTest, EmptyStatesAndPendingLoader) {
    InspectApp app;
    app.set_graph(InspectGraph{});
    app.terminal_width = 100;
    EXPECT_TRUE(contains(frame(app, 100, 10), "No data loaded"));
    InspectGraph tests_only;
    tests_only.tests.push_back({.name = "t.py::a"});
    app.set_graph(tests_only);
    // Holding a receiver is what marks the loader as pending. Nothing is sent or polled here, so
    // the app stays in that state while the frame is drawn.
    auto [tx, rx] = phase2_channel();
    app.phase2_rx.emplace(std::move(rx));
    auto rows = frame(app, 100, 10);
    EXPECT_TRUE(contains(rows, " Signals  ⏳"));
    EXPECT_TRUE(contains(rows, "Loading fixture and plugin data..."));
    EXPECT_NE(rows.back().find("loading..."), std::string::npos);
}

TEST(InspectUiTest, HelpPopupPlacement) {
    auto app = make_app();
    app.show_help = true;
    app.terminal_width = 100;
    term::Buffer buf(100, 30);
    ui::draw(buf, app);
    // Left edge at (100-40)/2, top at 30/2-9, 40 by 18.
    EXPECT_EQ(buf.at(30, 6).symbol, "┌");
    EXPECT_EQ(buf.at(69, 23).symbol, "┘");
    EXPECT_EQ(buf.at(31, 7).style.bg, term::Color::Black);
    EXPECT_TRUE(contains(frame(app, 100, 30), " Keybindings "));
    // A box of 40 columns does not fit into 30, so the popup starts at the top left corner and
    // takes a shorter title.
    app.terminal_width = 30;
    auto small = frame(app, 30, 10);
    EXPECT_TRUE(small[0].starts_with("┌ Help "));
}

TEST(InspectUiTest, ScrollKeepsSelectionVisible) {
    auto app = make_app();
    // Selected line index of row 5 (the signal) in the left pane.
    std::get<screen::Overview>(app.trail.current()).selection = 5;
    auto pane = ui::build_left_pane(app);
    ASSERT_TRUE(pane.has_selection);
    ui::update_scroll(app, 6);  // 4 visible rows
    // The scroll goes no further than needed: with four rows in view the selected line becomes the
    // last of them, three below the first.
    EXPECT_EQ(app.left_scroll, pane.selected - 3);
    std::get<screen::Overview>(app.trail.current()).selection = 0;
    ui::update_scroll(app, 6);
    EXPECT_EQ(app.left_scroll, 1u);
    // A height of 2 is used up by the two borders. With no row left to show, the scroll stays as
    // it was.
    ui::update_scroll(app, 2);
    EXPECT_EQ(app.left_scroll, 1u);
}

TEST(InspectAppTest, LoaderDataMergesAndTheUserStaysWhereTheyAre) {
    InspectApp app;
    GraphBuilder b;
    b.add_test_entries({entry({{"name", "/r/t.py::test_a"}, {"mark", "slow"}})});
    b.resolve_edges();
    auto g = std::move(b).build();
    app.rootdir = "/r";
    g.relativize_paths(app.rootdir);
    app.set_graph(std::move(g));
    // tx has to live until the data is sent: a poll that finds the sender gone ends the wait, as
    // TimeoutAndDisconnect shows.
    auto [tx, rx] = phase2_channel();
    app.phase2_rx.emplace(std::move(rx));
    // On the test's detail, the cursor on its mark (its only edge before the fixtures are known).
    app.trail.push(screen::Detail{{0, NodeKind::Test}, 0});
    app.poll_phase2();
    EXPECT_TRUE(app.phase2_rx);
    Phase2Data data;
    data.fixtures = {entry({{"name", "db"}, {"source", "/r/conftest.py"}})};
    data.fixture_deps = {entry({{"test_node_id", "/r/t.py::test_a"}, {"fixture_names", "db"}})};
    ASSERT_TRUE(tx.send(std::move(data)));
    app.poll_phase2();
    EXPECT_FALSE(app.phase2_rx);
    ASSERT_EQ(app.graph->fixtures.size(), 1u);
    EXPECT_EQ(app.graph->fixtures[0].source, "conftest.py");
    EXPECT_EQ(app.graph->fixtures[0].consumers.size(), 1u);
    ASSERT_EQ(app.trail.stack.size(), 1u);
    auto& d = std::get<screen::Detail>(app.trail.current());
    EXPECT_EQ(d.node, (NodeRef{0, NodeKind::Test}));
    // The fixture now comes first among the edges; the cursor moved with the mark.
    EXPECT_EQ(d.edge, 1u);
    EXPECT_EQ(edge_node_at(*app.graph, d.node, d.edge)->kind, NodeKind::Mark);
    EXPECT_EQ(app.overview.gravity.size(), 1u);
}

TEST(InspectUiTest, DetailHeadStaysInViewAboveItsConsumers) {
    GraphBuilder b;
    std::vector<QueryEntry> tests, deps;
    for (int i = 0; i < 200; ++i) {
        tests.push_back(entry({{"name", "t.py::test_" + std::to_string(i)}}));
        deps.push_back(entry({{"test_node_id", "t.py::test_" + std::to_string(i)}, {"fixture_names", "db"}}));
    }
    b.add_test_entries(tests);
    b.add_fixture_entries({entry({{"name", "db"}, {"source", "conftest.py"}, {"scope", "session"}})});
    b.add_fixture_dep_entries(deps, "");
    b.resolve_edges();
    InspectApp app;
    app.set_graph(std::move(b).build());
    app.trail.push(screen::Detail{{0, NodeKind::Fixture}, 0});
    app.terminal_width = 100;
    handle_key(app, k(KeyCode::Up));  // wraps to the last edge: the conftest
    // There are 201 edges, with the conftest at 200. Three more steps up lead to 197, which is
    // test_197.
    for (int i = 0; i < 3; ++i) handle_key(app, k(KeyCode::Up));
    // 28 is the frame's height of 30 without the breadcrumb and the status row. The scroll is
    // brought up to date before drawing, because the frame helper does not do it.
    ui::update_scroll(app, 28);
    auto rows = frame(app, 100, 30);
    EXPECT_TRUE(contains(rows, "F db"));
    EXPECT_TRUE(contains(rows, "  scope: session"));
    EXPECT_TRUE(contains(rows, "  source: conftest.py"));
    EXPECT_TRUE(contains(rows, "›   T  t.py::test_197"));
    EXPECT_FALSE(contains(rows, "t.py::test_0 "));
    // Only the rows on screen are made, whatever the number of consumers.
    auto pane = ui::build_left_pane(app, app.left_scroll, 20);
    EXPECT_EQ(pane.lines.size(), 20u);
    // The lines of the edge list: 2 above the consumers, the 200 consumers, 2 between them and the
    // conftest, and the conftest itself, 205 in all. The head is not counted here, and neither
    // total nor selected shrinks with the window of 20 lines.
    EXPECT_EQ(pane.total, 2u + 200u + 2u + 1u);
    EXPECT_EQ(pane.selected, 2u + 197u);
}

TEST(InspectAppTest, DirectJumpSurvivesLoaderData) {
    InspectApp app;
    InspectGraph g;
    g.tests.push_back({.name = "t.py::test_a"});
    app.set_graph(std::move(g));
    app.trail = resolve_direct_jump(*app.graph, "test_a");
    // Marks the trail as the result of a jump by name, not of navigation. The data below is empty
    // and can bring nothing better, so the opened detail has to stay.
    app.direct_jump_trail = true;
    app.apply_phase2(Phase2Data{});
    EXPECT_EQ(app.trail.stack.size(), 1u);
}

TEST(InspectAppTest, DirectJumpToAFixtureOpensWhenTheDataArrives) {
    InspectApp app;
    InspectGraph g;
    g.tests.push_back({.name = "t.py::test_insert"});
    app.set_graph(std::move(g));
    app.trail = resolve_direct_jump(*app.graph, "DB");
    app.direct_jump_trail = true;
    // The name is kept so that the jump can be tried again. The first graph has one test and no
    // fixtures, and DB does not match that test; db_session arrives with the loader's data and is
    // opened then.
    app.direct_jump_name = "DB";
    EXPECT_TRUE(app.trail.stack.empty());
    Phase2Data data;
    data.fixtures = {entry({{"name", "db_session"}, {"source", "conftest.py"}})};
    app.apply_phase2(std::move(data));
    ASSERT_EQ(app.trail.stack.size(), 1u);
    auto* d = std::get_if<screen::Detail>(&app.trail.current());
    ASSERT_TRUE(d);
    EXPECT_EQ(app.graph->node_name(d->node), "db_session");
}

TEST(InspectAppTest, RefreshKeepsHistoryAndPlaceUntilTheDataIsBack) {
    auto app = make_app();
    // These refs hold for the present graph. After the refresh there is no test with index 2 and
    // test_page is at 0, so the history and the trail have to be carried over by name, not by
    // index.
    NodeRef fixture{0, NodeKind::Fixture}, conftest{0, NodeKind::Conftest}, test{2, NodeKind::Test};
    ASSERT_EQ(app.graph->node_name(fixture), "db_session");
    app.history.push(conftest);
    app.history.push(test);
    app.history.push(fixture);
    app.trail.push(screen::Detail{fixture, 1});
    handle_key(app, ch('r'));  // counts as the key that asked for the refresh
    // The instant tier of the refreshed suite: tests only, in another order, one test gone.
    GraphBuilder b;
    b.add_test_entries({entry({{"name", "tests/test_web.py::test_page"}}),
                        entry({{"name", "tests/test_db.py::test_insert"}})});
    b.resolve_edges();
    app.replace_graph_after_refresh(std::move(b).build());
    // Of the three entries just the test can be found in the new graph. The fixture and the
    // conftest are unknown until the loader's data is in, so they are held back, not forgotten.
    ASSERT_EQ(app.history.entries.size(), 1u);
    EXPECT_EQ(app.graph->node_name(app.history.entries[0]), "tests/test_web.py::test_page");
    EXPECT_TRUE(app.trail.stack.empty());
    Phase2Data data;
    data.fixtures = {entry({{"name", "db_session"}, {"source", "conftest.py"}}),
                     entry({{"name", "client"}, {"source", "tests/conftest.py"}})};
    data.fixture_deps = {entry({{"test_node_id", "tests/test_db.py::test_insert"}, {"fixture_names", "db_session,client"}})};
    app.apply_phase2(std::move(data));
    std::vector<std::string> names;
    for (NodeRef r : app.history.entries) names.push_back(app.graph->node_name(r));
    // The held entries return to their old places around the test, newest first, and the detail
    // that was open before the refresh is open again.
    EXPECT_EQ(names, (std::vector<std::string>{"db_session", "tests/test_web.py::test_page", "conftest.py"}));
    auto* d = std::get_if<screen::Detail>(&app.trail.current());
    ASSERT_TRUE(d);
    EXPECT_EQ(app.graph->node_name(d->node), "db_session");
    EXPECT_FALSE(app.before_refresh);
}

TEST(InspectAppTest, RefreshThenNavigationKeepsWhatTheUserOpened) {
    auto app = make_app();
    app.history.push(NodeRef{1, NodeKind::Fixture});
    handle_key(app, ch('r'));
    GraphBuilder b;
    // The mark gives the overview a row to enter: without fixtures there is no gravity entry, and
    // l needs something to open.
    b.add_test_entries({entry({{"name", "tests/test_web.py::test_page"}, {"mark", "web"}})});
    b.resolve_edges();
    app.replace_graph_after_refresh(std::move(b).build());
    keys(app, "l");  // opens the overview's first row while the data is on its way
    ASSERT_EQ(app.history.entries.size(), 1u);
    NodeRef opened = app.history.entries[0];
    Phase2Data data;
    data.fixtures = {entry({{"name", "client"}, {"source", "tests/conftest.py"}})};
    app.apply_phase2(std::move(data));
    // What was opened in the meantime stays in front and the restored entry goes behind it. The
    // screen, too, remains where the user went.
    ASSERT_EQ(app.history.entries.size(), 2u);
    EXPECT_EQ(app.history.entries[0], opened);
    EXPECT_EQ(app.graph->node_name(app.history.entries[1]), "client");
    auto* d = std::get_if<screen::Detail>(&app.trail.current());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->node, opened);
}

TEST(InspectAppTest, TimeoutAndDisconnect) {
    InspectApp app;
    app.set_graph(InspectGraph{});
    {
        auto [tx, rx] = phase2_channel();
        app.phase2_rx.emplace(std::move(rx));
        // A limit of zero with a start one millisecond ago has run out by the first poll, so the
        // test needs no waiting.
        app.phase2_timeout = std::chrono::seconds(0);
        app.phase2_started = Clock::now() - std::chrono::milliseconds(1);
        app.poll_phase2();
        EXPECT_FALSE(app.phase2_rx);
        EXPECT_FALSE(tx.send(Phase2Data{}));  // the receiver is gone
    }
    {
        auto [tx, rx] = phase2_channel();
        app.phase2_rx.emplace(std::move(rx));
        app.phase2_timeout = std::chrono::seconds(30);
        { auto gone = std::move(tx); }
        // Moving tx into the inner scope destroys the sender at the end of that scope. The poll
        // sees that no data can come any more and gives up long before the 30 seconds are over.
        app.poll_phase2();
        EXPECT_FALSE(app.phase2_rx);
    }
}

TEST(InspectMouseTest, WheelScrollsThePaneUnderThePointer) {
    auto app = make_app();
    app.terminal_width = 100;
    auto rows = frame(app, 100, 30);  // records the left pane's width: 55 columns
    ASSERT_EQ(app.left_pane_columns, 55);
    using A = term::MouseEvent::Action;
    auto wheel = [&](A a, std::uint16_t x, std::uint16_t y = 5) { return handle_mouse(app, {a, x, y}); };
    // Over the left pane the selection moves three rows, stopping at the last row.
    EXPECT_TRUE(wheel(A::WheelDown, 10));
    EXPECT_EQ(std::get<screen::Overview>(app.trail.current()).selection, 3u);
    // Three more rows from 3 would be 6, past the last row, so the move is cut to 5. The wheel
    // does not wrap as the keys do, and a further turn reports that nothing changed.
    EXPECT_TRUE(wheel(A::WheelDown, 10));
    EXPECT_EQ(std::get<screen::Overview>(app.trail.current()).selection, 5u);
    EXPECT_FALSE(wheel(A::WheelDown, 10));
    // Column 54 is the last of the left pane's 55, counted from 0.
    EXPECT_TRUE(wheel(A::WheelUp, 54));
    EXPECT_EQ(std::get<screen::Overview>(app.trail.current()).selection, 2u);
    // Clicks, motion and the header row change nothing.
    EXPECT_FALSE(wheel(A::Other, 10));
    EXPECT_FALSE(wheel(A::WheelDown, 10, 0));
    // Over the preview (db_session's: eight lines in a box of four rows) the preview scrolls and the
    // selection stays.
    std::get<screen::Overview>(app.trail.root).selection = 0;
    rows = frame(app, 100, 8);
    ASSERT_TRUE(contains(rows, "│F db_session"));
    EXPECT_TRUE(wheel(A::WheelDown, 60));
    EXPECT_EQ(std::get<screen::Overview>(app.trail.current()).selection, 0u);
    rows = frame(app, 100, 8);
    EXPECT_FALSE(contains(rows, "│F db_session")) << "the preview's first lines scrolled away";
    EXPECT_TRUE(contains(rows, "Consumers (2)"));
    // Two turns of three lines would be 6, but eight lines in four rows allow a scroll of 8 - 4 =
    // 4. The frame is drawn again before the value is read.
    EXPECT_TRUE(wheel(A::WheelDown, 60));
    rows = frame(app, 100, 8);  // held at the last line
    EXPECT_EQ(app.preview_scroll->second, 4);
    EXPECT_TRUE(wheel(A::WheelUp, 60));
    EXPECT_TRUE(wheel(A::WheelUp, 60));
    rows = frame(app, 100, 8);
    EXPECT_TRUE(contains(rows, "│F db_session"));
    // In the source view the wheel scrolls the file.
    app.source_view = SourceViewState{"f.py", std::vector<term::Line>(50, term::plain("x")), "T t", {0, NodeKind::Test}, 0};
    app.source_rows = 10;
    // The pointer is in a column of the left pane, yet the open source view takes the event. It
    // moves 3 lines, well under its limit of 50 - 10 = 40.
    EXPECT_TRUE(wheel(A::WheelDown, 1));
    EXPECT_EQ(app.source_view->scroll, 3);
}
