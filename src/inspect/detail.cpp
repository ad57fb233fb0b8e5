/*
 * Turns one node of the graph into styled terminal lines and lists the nodes that can be reached
 * from it. Both renderers check the node first, then branch on its kind, sharing the field and
 * error builders so that the full view and its head read alike. The selectable edges are collected
 * separately, in the order in which the full view draws its sections, so a position in that list
 * matches a drawn connection. Nothing is kept between calls: every result is computed from the
 * graph passed in.
 */
#include "inspect/detail.hpp"

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace vornale::inspect {

namespace styles {

// For a node outside the graph the name part is empty, since node_name falls back to an empty
// string.
term::Line header_line(const InspectGraph& graph, NodeRef node) {
    return {{std::string(kind_letter(node.kind)), kCyan}, {" " + graph.node_name(node), {}}};
}

term::Line field_line(std::string_view label, std::string_view value) {
    return {{fmt::format("  {}: ", label), kDimBold}, {std::string(value), kWhite}};
}

// Cuts rows off the front until nothing is left. Spaces stay at the end of their row, so the rows
// joined together give back the input. With 5 columns, "aaa bbb ccc" is first cut to "aaa b",
// shortened to "aaa ", and goes on as "bbb " and "ccc".
std::vector<std::string> wrap_text(std::string_view line, std::size_t columns) {
    std::vector<std::string> rows;
    if (columns == 0) {
        rows.emplace_back(line);
        return rows;
    }
    // The body runs once even for an empty line, so a blank line of an error still takes up a row.
    do {
        std::string_view row = text::cut_to_width(line, columns);
        // A remainder that fits is kept whole, spaces and all. Otherwise the break moves back to a
        // space only if more than half of the row's bytes stay: in "a bcdefg" the space would keep
        // 2 of 8, so the word is split instead.
        if (row.size() < line.size()) {
            // After the last space of the row, when that keeps most of it.
            if (auto space = row.rfind(' '); space != std::string_view::npos && space + 1 > row.size() / 2)
                row = row.substr(0, space + 1);
            // A character wider than the whole row still goes on one of its own.
            if (row.empty()) row = line.substr(0, text::decode_at(line, 0).len);
        }
        rows.emplace_back(row);
        // Each pass has to take at least one byte or the loop would not end, which is why an empty
        // row is replaced by one whole character above.
        line.remove_prefix(row.size());
    } while (!line.empty());
    return rows;
}

// Splits the error at each newline and wraps every piece. Only the very first row carries the
// label; all later rows are indented by four spaces.
void error_field(std::vector<term::Line>& lines, std::string_view error, std::size_t columns) {
    constexpr std::string_view kLabel = "  error: ", kIndent = "    ";
    bool first = true;
    std::size_t end = std::string_view::npos;
    do {
        // The npos that `end` starts with is never used as a position: the first piece begins at 0
        // and later ones just after the newline found before.
        const std::size_t start = first ? 0 : end + 1;
        end = error.find('\n', start);
        const std::string_view line = error.substr(start, end == std::string_view::npos ? end : end - start);
        // The label is 9 columns wide, so wrapping starts at 18 columns; below that, room is 0 and
        // each piece stays one row. At 80 columns the rows of the first piece get 71 columns and
        // those of later pieces 76.
        const std::size_t room = columns > kLabel.size() + 8 ? columns - (first ? kLabel.size() : kIndent.size()) : 0;
        bool first_row = true;
        for (const std::string& row : wrap_text(line, room)) {
            // field_line writes the label itself, while kLabel only measures it; the two must stay
            // equally long or the first row misses the edge.
            if (first && first_row) lines.push_back(field_line("error", row));
            else lines.push_back({{fmt::format("{}{}", kIndent, row), kWhite}});
            first_row = false;
        }
        first = false;
    } while (end != std::string_view::npos);
}

term::Line section_header(std::string_view title) { return {{fmt::format("  {}", title), kYellowBold}}; }

term::Line connection_line(std::string_view letter, std::string_view name) {
    return {{"    ", {}}, {std::string(letter), kCyan}, {fmt::format(" {}", name), {}}};
}

// The "!" stands where connection_line puts a kind letter, because the name has no node to take a
// kind from.
term::Line broken_edge_line(std::string_view name, std::string_view context) {
    return {{"    ", {}}, {"!", kYellow}, {fmt::format(" {}", name), {}}, {fmt::format(" ({}, unresolved)", context), kYellow}};
}

// The pointers lead into graph.broken_edges, so they hold only while the graph lives and that list
// is not changed.
std::vector<const BrokenEdge*> broken_edges_for(const InspectGraph& graph, NodeRef node) {
    std::vector<const BrokenEdge*> out;
    for (const auto& b : graph.broken_edges)
        if (b.from == node) out.push_back(&b);
    return out;
}

// Shows the first three nodes that exist in the graph, then how many the list holds beyond three:
// five nodes give three lines and "2 more".
void preview_edges(std::vector<term::Line>& lines, const std::vector<NodeRef>& nodes, const InspectGraph& graph) {
    std::size_t shown = 0;
    for (const auto& n : nodes) {
        if (shown == 3) break;
        if (!graph.contains(n)) continue;
        lines.push_back(connection_line(kind_letter(n.kind), graph.node_name(n)));
        ++shown;
    }
    if (nodes.size() > 3) lines.push_back({{fmt::format("  · · · {} more", nodes.size() - 3), kDimBold}});
}

}  // namespace styles

namespace {

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// Only pairs each index with the kind. Indexes are not checked here; section and
// collect_selectable_edges drop those outside the graph.
std::vector<NodeRef> refs(const std::vector<std::size_t>& idx, NodeKind kind) {
    std::vector<NodeRef> out;
    for (auto i : idx) out.push_back({i, kind});
    return out;
}

void section(std::vector<term::Line>& lines, const InspectGraph& g, std::string_view title,
             const std::vector<NodeRef>& nodes) {
    // Without nodes even the blank line and the title are left out, so callers need not test for
    // an empty list.
    if (nodes.empty()) return;
    lines.push_back({});
    lines.push_back(styles::section_header(title));
    for (const auto& n : nodes)
        if (g.contains(n)) lines.push_back(styles::connection_line(kind_letter(n.kind), g.node_name(n)));
}

// A fixture's own fields and the dependencies it names that exist nowhere: the head of its detail.
void fixture_fields(std::vector<term::Line>& lines, const FixtureNode& f, const std::vector<const BrokenEdge*>& broken) {
    using namespace styles;
    lines.push_back(field_line("scope", f.scope));
    lines.push_back(field_line("binding", f.fixture_type));
    lines.push_back(field_line("autouse", yes_no(f.autouse)));
    lines.push_back(field_line("async", yes_no(f.is_async)));
    lines.push_back(field_line("source", f.source));
    if (!f.description.empty()) lines.push_back(field_line("description", f.description));
    if (!broken.empty()) {
        lines.push_back({});
        lines.push_back(section_header("Depends On"));
        for (auto* b : broken) lines.push_back(broken_edge_line(b->name, b->context));
    }
}

void test_fields(std::vector<term::Line>& lines, const InspectGraph& g, const TestNode& t, std::size_t columns) {
    using namespace styles;
    lines.push_back(field_line("async", yes_no(t.is_async)));
    // param_id is set by GraphBuilder::resolve_edges for names that contain "[", so plain tests
    // show neither of these lines.
    if (t.param_id) {
        lines.push_back(field_line("param_id", *t.param_id));
        lines.push_back(field_line("param_count", std::to_string(t.param_group_size)));
    }
    // Its file failed to load: the test is only known from the file's text, and why it cannot run is
    // the most important thing about it.
    if (const LoadError* failed = g.load_error_of(t)) error_field(lines, failed->error, columns);
}

}  // namespace

std::vector<term::Line> render_detail(const InspectGraph& g, NodeRef node, std::size_t columns) {
    using namespace styles;
    std::vector<term::Line> lines;
    // The branches below index the node lists directly and rely on this check; a reference outside
    // the graph gives no lines.
    if (!g.contains(node)) return lines;
    lines.push_back(header_line(g, node));
    lines.push_back({});
    auto broken = broken_edges_for(g, node);
    switch (node.kind) {
        case NodeKind::Fixture: {
            const auto& f = g.fixtures[node.index];
            fixture_fields(lines, f, broken);
            section(lines, g, "Consumers", f.consumers);
            // The single optional link is passed as a list of one, so that section adds its title
            // and checks the index as it does for the longer lists.
            if (f.conftest) section(lines, g, "Defined In", {{*f.conftest, NodeKind::Conftest}});
            if (f.plugin) section(lines, g, "Provided By", {{*f.plugin, NodeKind::Plugin}});
            break;
        }
        case NodeKind::Test: {
            const auto& t = g.tests[node.index];
            test_fields(lines, g, t, columns);
            section(lines, g, "Fixture Dependencies", refs(t.fixtures, NodeKind::Fixture));
            // Unresolved names go under the same title as the resolved ones. section has written
            // that title only if there was a resolved fixture, so a test with none gets it here.
            if (!broken.empty()) {
                if (t.fixtures.empty()) {
                    lines.push_back({});
                    lines.push_back(section_header("Fixture Dependencies"));
                }
                for (auto* b : broken) lines.push_back(broken_edge_line(b->name, b->context));
            }
            section(lines, g, "Marks", refs(t.marks, NodeKind::Mark));
            section(lines, g, "Variants", refs(t.siblings, NodeKind::Test));
            break;
        }
        case NodeKind::Mark: {
            const auto& m = g.marks[node.index];
            lines.push_back(field_line("used_by_count", std::to_string(m.tests.size())));
            section(lines, g, "Used By", refs(m.tests, NodeKind::Test));
            break;
        }
        case NodeKind::Conftest: {
            const auto& c = g.conftests[node.index];
            lines.push_back(field_line("fixtures_count", std::to_string(c.fixtures.size())));
            // A conftest node can exist just because its file failed to load; it then shows a
            // count of 0 and this error, and no fixture section.
            if (c.error) error_field(lines, *c.error, columns);
            section(lines, g, "Fixtures", refs(c.fixtures, NodeKind::Fixture));
            break;
        }
        case NodeKind::Plugin: {
            const auto& p = g.plugins[node.index];
            if (!p.protocols.empty()) lines.push_back(field_line("protocols", fmt::format("{}", fmt::join(p.protocols, ", "))));
            section(lines, g, "Fixtures", refs(p.fixtures, NodeKind::Fixture));
            break;
        }
    }
    return lines;
}

// The fields of marks, conftests and plugins are written out here as well as in render_detail, so
// a field added to one has to be added to the other to keep the views alike.
std::vector<term::Line> render_detail_head(const InspectGraph& g, NodeRef node, std::size_t columns) {
    using namespace styles;
    std::vector<term::Line> lines;
    if (!g.contains(node)) return lines;
    lines.push_back(header_line(g, node));
    lines.push_back({});
    switch (node.kind) {
        case NodeKind::Fixture: {
            fixture_fields(lines, g.fixtures[node.index], broken_edges_for(g, node));
            break;
        }
        case NodeKind::Test: {
            const auto& t = g.tests[node.index];
            test_fields(lines, g, t, columns);
            section(lines, g, "Variants", refs(t.siblings, NodeKind::Test));
            break;
        }
        case NodeKind::Mark:
            lines.push_back(field_line("used_by_count", std::to_string(g.marks[node.index].tests.size())));
            break;
        case NodeKind::Conftest: {
            const auto& c = g.conftests[node.index];
            lines.push_back(field_line("fixtures_count", std::to_string(c.fixtures.size())));
            if (c.error) error_field(lines, *c.error, columns);
            break;
        }
        case NodeKind::Plugin: {
            const auto& p = g.plugins[node.index];
            if (!p.protocols.empty()) lines.push_back(field_line("protocols", fmt::format("{}", fmt::join(p.protocols, ", "))));
            break;
        }
    }
    return lines;
}

// The order is a contract: consumers, conftest, plugin for a fixture, and fixtures, then marks for
// a test, as render_detail draws them. Siblings and broken edges are drawn but not offered here.
std::vector<NodeRef> collect_selectable_edges(const InspectGraph& g, NodeRef node) {
    std::vector<NodeRef> out;
    if (!g.contains(node)) return out;
    switch (node.kind) {
        case NodeKind::Fixture: {
            const auto& f = g.fixtures[node.index];
            out = f.consumers;
            if (f.conftest) out.push_back({*f.conftest, NodeKind::Conftest});
            if (f.plugin) out.push_back({*f.plugin, NodeKind::Plugin});
            break;
        }
        case NodeKind::Test: {
            const auto& t = g.tests[node.index];
            out = refs(t.fixtures, NodeKind::Fixture);
            for (auto m : t.marks) out.push_back({m, NodeKind::Mark});
            break;
        }
        case NodeKind::Mark: out = refs(g.marks[node.index].tests, NodeKind::Test); break;
        case NodeKind::Conftest: out = refs(g.conftests[node.index].fixtures, NodeKind::Fixture); break;
        case NodeKind::Plugin: out = refs(g.plugins[node.index].fixtures, NodeKind::Fixture); break;
    }
    // Dropped last, and by the same check as in section, so that positions match the drawn lines:
    // of the test indexes 0, 9 and 2 in a graph of five tests, 0 and 2 remain at positions 0 and
    // 1.
    std::erase_if(out, [&](const NodeRef& r) { return !g.contains(r); });
    return out;
}

// Counts the collected list instead of adding up sizes, so the count agrees with what edge_node_at
// accepts.
std::size_t selectable_edge_count(const InspectGraph& g, NodeRef node) { return collect_selectable_edges(g, node).size(); }

std::optional<NodeRef> edge_node_at(const InspectGraph& g, NodeRef node, std::size_t index) {
    auto edges = collect_selectable_edges(g, node);
    // Covers a node without edges and one outside the graph too, as both give an empty list.
    if (index >= edges.size()) return std::nullopt;
    return edges[index];
}

}  // namespace vornale::inspect
