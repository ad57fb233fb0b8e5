/*
 * Gives the graph its lookups, its query form and its path handling. A node is addressed by kind
 * and position in that kind's list, and contains decides whether such a reference can be followed.
 * Load errors are tied to tests by the path at the start of the test's name, so both have to be in
 * the same form; add_load_errors and relativize_paths shorten them by the same strip_root.
 */
#include "inspect/graph/nodes.hpp"

#include <algorithm>

#include <array>

namespace vornale::inspect {

// The letters must stand in the order of the NodeKind values; the remainder keeps any other value
// inside the table.
std::string_view kind_letter(NodeKind kind) noexcept {
    static constexpr std::array<std::string_view, 5> letters{"F", "T", "M", "C", "P"};
    return letters[static_cast<std::size_t>(kind) % 5];
}

std::string_view kind_word(NodeKind kind) noexcept {
    static constexpr std::array<std::string_view, 5> words{"fixture", "test", "mark", "conftest", "plugin"};
    return words[static_cast<std::size_t>(kind) % 5];
}

// The return after the switch is reached only by a kind value outside the enum.
bool InspectGraph::contains(NodeRef node) const noexcept {
    switch (node.kind) {
        case NodeKind::Fixture: return node.index < fixtures.size();
        case NodeKind::Test: return node.index < tests.size();
        case NodeKind::Mark: return node.index < marks.size();
        case NodeKind::Conftest: return node.index < conftests.size();
        case NodeKind::Plugin: return node.index < plugins.size();
    }
    return false;
}

const std::string& InspectGraph::node_name(NodeRef node) const {
    // Returning a reference needs a string that outlives the call, even for a node that does not
    // exist.
    static const std::string empty;
    if (!contains(node)) return empty;
    switch (node.kind) {
        case NodeKind::Fixture: return fixtures[node.index].name;
        case NodeKind::Test: return tests[node.index].name;
        case NodeKind::Mark: return marks[node.index].name;
        case NodeKind::Conftest: return conftests[node.index].path;
        case NodeKind::Plugin: return plugins[node.index].name;
    }
    return empty;
}

std::size_t InspectGraph::node_count() const noexcept {
    return tests.size() + fixtures.size() + marks.size() + conftests.size() + plugins.size();
}

// Tests come first and plugins last, each kind in list order.
std::vector<NodeRef> InspectGraph::all_node_refs() const {
    std::vector<NodeRef> out;
    out.reserve(node_count());
    auto add = [&](std::size_t n, NodeKind k) {
        for (std::size_t i = 0; i < n; ++i) out.push_back({i, k});
    };
    add(tests.size(), NodeKind::Test);
    add(fixtures.size(), NodeKind::Fixture);
    add(marks.size(), NodeKind::Mark);
    add(conftests.size(), NodeKind::Conftest);
    add(plugins.size(), NodeKind::Plugin);
    return out;
}

// Writes a test's marks in the comma form that add_test_entries reads, such as "slow,db". A test
// without marks still gets the field, empty.
query::QueryEntry InspectGraph::node_query_entry(NodeRef node) const {
    query::QueryEntry entry;
    entry.set("name", node_name(node));
    if (node.kind == NodeKind::Test && contains(node)) {
        std::string marks_text;
        for (std::size_t m : tests[node.index].marks) {
            if (m >= marks.size()) continue;
            if (!marks_text.empty()) marks_text += ',';
            marks_text += marks[m].name;
        }
        entry.set("mark", std::move(marks_text));
    }
    return entry;
}

namespace {

// Empty and "." parts are dropped, so "/a//./b/" gives "a" and "b", while ".." is kept. The views
// point into `path`.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i && path.substr(i, j - i) != ".") out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

// Compares whole components: root "/w/app" turns "/w/app/t/a.py" into "t/a.py" but does not match
// "/w/app2/a.py". A text equal to the root gives an empty string, not nullopt.
std::optional<std::string> strip_root(std::string_view text, std::string_view root) {
    if (root.empty()) return std::nullopt;
    bool text_abs = !text.empty() && text.front() == '/';
    bool root_abs = root.front() == '/';
    // components loses the leading slash, so without this "/a/b" would match the relative root
    // "a".
    if (text_abs != root_abs) return std::nullopt;
    auto tc = components(text);
    auto rc = components(root);
    if (rc.size() > tc.size()) return std::nullopt;
    for (std::size_t i = 0; i < rc.size(); ++i)
        if (tc[i] != rc[i]) return std::nullopt;
    std::string out;
    for (std::size_t i = rc.size(); i < tc.size(); ++i) {
        if (!out.empty()) out += '/';
        out += tc[i];
    }
    return out;
}

bool is_file_source(std::string_view source) {
    return !source.empty() && !source.starts_with("<") && source != "vornale (built-in)";
}

void InspectGraph::add_load_errors(const std::vector<query::QueryEntry>& entries, std::string_view rootdir) {
    for (const auto& e : entries) {
        const std::string* path = e.get("path");
        const std::string* error = e.get("error");
        // An entry lacking either field is skipped.
        if (!path || !error) continue;
        std::string shown = *path;
        if (auto r = strip_root(shown, rootdir); r && !rootdir.empty()) shown = std::move(*r);
        // Kept for every failed file, as this list is what load_error_of searches; only the names
        // below also become nodes.
        load_errors.push_back({shown, *error});
        std::string_view name = std::string_view(shown).substr(shown.rfind('/') == std::string::npos ? 0 : shown.rfind('/') + 1);
        // A fixture home that failed is a node as a conftest file is, so that its error can be read whole.
        if (name != "conftest.py" && name != "__fixtures__.py" && name != "__init__.py") continue;
        auto it = std::find_if(conftests.begin(), conftests.end(), [&](const ConftestNode& c) { return c.path == shown; });
        if (it == conftests.end()) {
            conftests.push_back(ConftestNode{shown, {}, std::nullopt});
            // push_back may have moved the list, so the iterator is taken afresh.
            it = conftests.end() - 1;
        }
        it->error = *error;
    }
}

// Requires "::" right after the path and something behind it, so an error of "t/a.py" fits
// "t/a.py::test_x" but not "t/a.pyx::test_x". The pointer leads into load_errors and lasts until
// that list changes.
const LoadError* InspectGraph::load_error_of(const TestNode& test) const {
    for (const auto& l : load_errors)
        if (test.name.size() > l.path.size() + 2 && test.name.starts_with(l.path) &&
            std::string_view(test.name).substr(l.path.size(), 2) == "::")
            return &l;
    return nullptr;
}

// Texts outside the root stay as they are. GraphBuilder::from_graph keys its indexes on these same
// strings, so paths changed after that would no longer match them.
void InspectGraph::relativize_paths(std::string_view rootdir) {
    if (rootdir.empty()) return;
    auto fix = [&](std::string& text) {
        if (auto r = strip_root(text, rootdir)) text = std::move(*r);
    };
    for (auto& f : fixtures)
        if (is_file_source(f.source)) fix(f.source);
    for (auto& t : tests) fix(t.name);
    for (auto& c : conftests) fix(c.path);
    for (auto& l : load_errors) fix(l.path);
}

}  // namespace vornale::inspect
