/*
 * Builds the inspector's graph from query entries in two stages: nodes are added once per name,
 * then links between them are filled in. Nodes are only appended, so the position of a node serves
 * as its identity in every link and index. Tests and fixtures have to be added before the fixture
 * dependencies, which link only what is already there, and plugins before resolve_edges, which
 * creates none. Marks named by tests wait in a pending list until resolve_edges, and build then
 * hands the graph out.
 */
#include "inspect/graph/builder.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vornale::inspect {

namespace {

// The fallback applies only when the entry lacks the field; a field that is present but empty
// stays empty.
std::string field(const query::QueryEntry& e, std::string_view name, std::string_view fallback = {}) {
    const std::string* v = e.get(name);
    return v ? *v : std::string(fallback);
}

// Only the exact text "true" counts; a missing field or any other spelling is false.
bool flag(const query::QueryEntry& e, std::string_view name) {
    const std::string* v = e.get(name);
    return v && *v == "true";
}

// Keeps the order of first insertion and lets resolve_edges run again over a graph whose links are
// already there.
template <class T>
void push_unique(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::vector<std::string> split_list(std::string_view text, bool trim) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The bound includes text.size() so that the piece after the last comma is looked at as well.
    // Trimmed, "a, b,," gives "a" and "b"; its two empty pieces are dropped below.
    while (i <= text.size()) {
        std::size_t j = text.find(',', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view piece = text.substr(i, j - i);
        // The casts matter: std::isspace is undefined for a negative char, which bytes of
        // non-ASCII text can be.
        if (trim) {
            while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
            while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        }
        if (!piece.empty()) out.emplace_back(piece);
        i = j + 1;
    }
    return out;
}

// Takes over the graph and derives the name indexes from it. emplace does not overwrite, so if a
// name occurs twice the first node keeps it.
GraphBuilder GraphBuilder::from_graph(InspectGraph graph) {
    GraphBuilder b;
    b.graph_ = std::move(graph);
    for (std::size_t i = 0; i < b.graph_.fixtures.size(); ++i) b.fixture_index_.emplace(b.graph_.fixtures[i].name, i);
    b.test_index_built_ = false;
    for (std::size_t i = 0; i < b.graph_.marks.size(); ++i) b.mark_index_.emplace(b.graph_.marks[i].name, i);
    for (std::size_t i = 0; i < b.graph_.conftests.size(); ++i) b.conftest_index_.emplace(b.graph_.conftests[i].path, i);
    for (std::size_t i = 0; i < b.graph_.plugins.size(); ++i) b.plugin_index_.emplace(b.graph_.plugins[i].name, i);
    return b;
}

void GraphBuilder::add_test_entries(const std::vector<query::QueryEntry>& entries) {
    // Catches up on the index that from_graph left out. Without it, tests already in the graph
    // would be added a second time.
    if (!test_index_built_) {
        test_index_.reserve(graph_.tests.size());
        for (std::size_t i = 0; i < graph_.tests.size(); ++i) test_index_.emplace(graph_.tests[i].name, i);
        test_index_built_ = true;
    }
    for (const auto& e : entries) {
        std::string name = field(e, "name");
        // The first entry of a name wins; the marks and flags of a later one are ignored.
        if (test_index_.contains(name)) continue;
        std::size_t idx = graph_.tests.size();
        TestNode node;
        node.name = name;
        node.is_async = flag(e, "async");
        graph_.tests.push_back(std::move(node));
        // The name is moved only now, after the node has taken its copy, and idx was read before
        // push_back, so it is the node's position.
        test_index_.emplace(std::move(name), idx);
        // Only the names are kept for now, since the mark nodes may be added later or not at all;
        // resolve_edges turns them into links.
        auto marks = split_list(field(e, "mark"), false);
        if (!marks.empty()) pending_marks_.emplace_back(idx, std::move(marks));
    }
}

void GraphBuilder::add_mark_entries(const std::vector<query::QueryEntry>& entries) {
    for (const auto& e : entries) {
        std::string name = field(e, "name");
        if (mark_index_.contains(name)) continue;
        // The current size is the position the node gets on the next line, so the index entry has
        // to come first.
        mark_index_.emplace(name, graph_.marks.size());
        graph_.marks.push_back(MarkNode{std::move(name), {}});
    }
}

void GraphBuilder::add_plugin_entries(const std::vector<query::QueryEntry>& entries) {
    for (const auto& e : entries) {
        std::string name = field(e, "name");
        if (plugin_index_.contains(name)) continue;
        plugin_index_.emplace(name, graph_.plugins.size());
        graph_.plugins.push_back(PluginNode{std::move(name), split_list(field(e, "protocol"), false), {}});
    }
}

void GraphBuilder::add_fixture_entries(const std::vector<query::QueryEntry>& entries) {
    for (const auto& e : entries) {
        std::string name = field(e, "name");
        if (fixture_index_.contains(name)) continue;
        FixtureNode node;
        node.name = name;
        node.source = field(e, "source");
        // An entry without a type or scope counts as a plain "fixture" of "function" scope.
        node.fixture_type = field(e, "type", "fixture");
        node.scope = field(e, "scope", "function");
        node.autouse = flag(e, "autouse");
        node.is_async = flag(e, "async");
        node.description = field(e, "description");
        fixture_index_.emplace(std::move(name), graph_.fixtures.size());
        graph_.fixtures.push_back(std::move(node));
    }
}

void GraphBuilder::add_fixture_dep_entries(const std::vector<query::QueryEntry>& entries, std::string_view rootdir) {
    if (entries.empty()) return;
    std::string prefix;
    // The closing slash keeps the match to whole directories: root "/w/app" shortens
    // "/w/app/t.py::test_a" to "t.py::test_a" but leaves "/w/app2/t.py::test_a" alone.
    if (!rootdir.empty()) prefix = rootdir.ends_with('/') ? std::string(rootdir) : std::string(rootdir) + "/";
    // Test and kind are packed into one number as index * 8 + kind; the five kinds fit below 8, so
    // no two nodes share a key.
    std::set<std::pair<std::size_t, std::string>> broken_seen;
    bool seeded = false;
    // The fixtures an entry names, each with its index (none for a name no fixture has), looked up
    // once for all the tests of the entry.
    std::vector<std::pair<std::string, std::optional<std::size_t>>> uses;
    // The Python data names the tests in the order the instant tier lists them, so the test after the
    // last one found is tried first; the names are indexed (where they are: no test is added while
    // linking) only when that fails.
    std::unordered_map<std::string_view, std::size_t> tests;
    bool indexed = false;
    std::size_t next = 0;
    auto find_test = [&](std::string_view name) -> std::optional<std::size_t> {
        // Moves on past the hit, so names that come in graph order cost one comparison each.
        if (next < graph_.tests.size() && graph_.tests[next].name == name) return next++;
        if (!indexed) {
            tests.reserve(graph_.tests.size());
            for (std::size_t i = 0; i < graph_.tests.size(); ++i) tests.emplace(graph_.tests[i].name, i);
            indexed = true;
        }
        auto t = tests.find(name);
        if (t == tests.end()) return std::nullopt;
        // Picks the run up again after a jump: if the names go on with tests 5, 6 and 7, only 5
        // needs the map.
        next = t->second + 1;
        return t->second;
    };
    std::string id;
    // Works on `id` and `uses` as they stand, so both must be set before each call. A test the
    // graph does not have is skipped, and its missing fixtures are not recorded either.
    auto link = [&] {
        auto found = find_test(id);
        if (!found) return;
        std::size_t ti = *found;
        NodeRef test_ref{ti, NodeKind::Test};
        for (const auto& [fname, fi] : uses) {
            if (!fi) {
                // Broken edges already in the graph are loaded at the first unresolved name, so a
                // graph built over again does not list them twice, and a suite without any pays
                // nothing.
                if (!seeded) {
                    seeded = true;
                    for (const auto& b : graph_.broken_edges)
                        broken_seen.emplace(b.from.index * 8 + static_cast<std::size_t>(b.from.kind), b.name);
                }
                if (broken_seen.emplace(ti * 8 + static_cast<std::size_t>(NodeKind::Test), fname).second)
                    graph_.broken_edges.push_back(BrokenEdge{test_ref, fname, "fixture"});
                continue;
            }
            // A test uses a handful of fixtures: its own list tells whether this link exists, while a
            // fixture's consumer list may hold the whole suite.
            auto& own = graph_.tests[ti].fixtures;
            if (std::find(own.begin(), own.end(), *fi) != own.end()) continue;
            // Both directions are added together, which is why checking the test's own list is
            // enough to keep the consumer list free of repeats.
            own.push_back(*fi);
            graph_.fixtures[*fi].consumers.push_back(test_ref);
        }
    };
    for (const auto& e : entries) {
        uses.clear();
        for (auto& fname : split_list(field(e, "fixture_names"), true)) {
            auto f = fixture_index_.find(fname);
            uses.emplace_back(std::move(fname), f == fixture_index_.end() ? std::nullopt : std::optional(f->second));
        }
        // A run of tests of one file that use the same fixtures: their names, one a line.
        if (const std::string* tests = e.get("tests")) {
            std::string source = field(e, "source");
            if (!prefix.empty() && source.starts_with(prefix)) source.erase(0, prefix.size());
            std::string_view rest = *tests;
            while (!rest.empty()) {
                // The last name may have no newline after it; min then turns npos into the end of
                // the text.
                std::size_t end = std::min(rest.find('\n'), rest.size());
                // Rebuilds the name the test has in the graph: source "tests/a.py" and line
                // "test_x" give "tests/a.py::test_x".
                id.assign(source).append("::").append(rest.substr(0, end));
                link();
                // Held to the remaining size, since removing more than a view holds is undefined.
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
            continue;
        }
        id = field(e, "test_node_id");
        if (!prefix.empty() && id.starts_with(prefix)) id.erase(0, prefix.size());
        link();
    }
}

void GraphBuilder::resolve_edges() {
    // Marks, by ascending test index so the created marks come out in a stable order.
    auto pending = std::move(pending_marks_);
    // A moved-from vector is valid but its content is unspecified; clearing makes sure that a
    // second call finds nothing pending.
    pending_marks_.clear();
    std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [ti, names] : pending) {
        if (ti >= graph_.tests.size()) continue;
        for (auto& name : names) {
            auto it = mark_index_.find(name);
            std::size_t mi;
            // A mark that only tests mention gets a node here, unlike an unknown plugin further
            // down.
            if (it == mark_index_.end()) {
                mi = graph_.marks.size();
                graph_.marks.push_back(MarkNode{name, {}});
                mark_index_.emplace(name, mi);
            } else {
                mi = it->second;
            }
            push_unique(graph_.tests[ti].marks, mi);
            push_unique(graph_.marks[mi].tests, ti);
        }
    }
    // Conftests: every source file becomes one (plugin and built-in fixtures have none).
    for (std::size_t fi = 0; fi < graph_.fixtures.size(); ++fi) {
        auto& f = graph_.fixtures[fi];
        if (!is_file_source(f.source)) continue;
        auto it = conftest_index_.find(f.source);
        std::size_t ci;
        if (it == conftest_index_.end()) {
            ci = graph_.conftests.size();
            graph_.conftests.push_back(ConftestNode{f.source, {}, std::nullopt});
            conftest_index_.emplace(f.source, ci);
        } else {
            ci = it->second;
        }
        // Set on every run, while the file's list takes the fixture only once.
        f.conftest = ci;
        push_unique(graph_.conftests[ci].fixtures, fi);
    }
    // Plugins named by "<plugin:NAME>" sources; unknown names create nothing.
    for (std::size_t fi = 0; fi < graph_.fixtures.size(); ++fi) {
        auto& f = graph_.fixtures[fi];
        if (f.source.size() < 9 || !f.source.starts_with("<plugin:") || !f.source.ends_with(">")) continue;
        // The opening "<plugin:" is 8 characters and the ">" one more: "<plugin:cov>" has 12, so 3
        // are taken from position 8, giving "cov".
        std::string name = f.source.substr(8, f.source.size() - 9);
        auto it = plugin_index_.find(name);
        if (it == plugin_index_.end()) continue;
        f.plugin = it->second;
        push_unique(graph_.plugins[it->second].fixtures, fi);
    }
    // Parametrized siblings share the name before the last "[".
    std::map<std::string, std::vector<std::size_t>> groups;
    // Groups are formed anew from all tests, so tests added to an existing graph also update the
    // siblings that were there before.
    for (std::size_t ti = 0; ti < graph_.tests.size(); ++ti) {
        auto& t = graph_.tests[ti];
        std::size_t pos = t.name.rfind('[');
        if (pos == std::string::npos) continue;
        // "a.py::test_x[1-b]" splits into the group "a.py::test_x" and the id "1-b".
        std::string id = t.name.substr(pos + 1);
        while (!id.empty() && id.back() == ']') id.pop_back();
        t.param_id = std::move(id);
        groups[t.name.substr(0, pos)].push_back(ti);
    }
    for (auto& [base, members] : groups) {
        // The only member of a group keeps its param_id but gets no siblings or group size here.
        if (members.size() < 2) continue;
        for (std::size_t m : members) {
            auto& t = graph_.tests[m];
            t.param_group_size = members.size();
            // Cleared first because a graph built over again still has the old list. In a group of
            // tests 4, 5 and 6, test 5 ends up with 4 and 6 and a size of 3.
            t.siblings.clear();
            for (std::size_t o : members)
                if (o != m) t.siblings.push_back(o);
        }
    }
}

// Callable only on an rvalue builder, as it empties it: the name indexes would still point at
// nodes that have moved out.
InspectGraph GraphBuilder::build() && { return std::move(graph_); }

}  // namespace vornale::inspect
