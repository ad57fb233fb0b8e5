// The detail view of one node, its selectable edges, and the line builders the preview shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/graph/nodes.hpp"
#include "inspect/term.hpp"

namespace vornale::inspect {

namespace styles {
inline constexpr term::Style kYellow{term::Color::Yellow, term::Color::Default, false};
inline constexpr term::Style kYellowBold{term::Color::Yellow, term::Color::Default, true};
inline constexpr term::Style kCyan{term::Color::Cyan, term::Color::Default, false};
inline constexpr term::Style kDim{term::Color::DarkGray, term::Color::Default, false};
inline constexpr term::Style kDimBold{term::Color::DarkGray, term::Color::Default, true};
inline constexpr term::Style kWhite{term::Color::White, term::Color::Default, false};
inline constexpr term::Style kSelected{term::Color::Black, term::Color::Cyan, false};

term::Line header_line(const InspectGraph& graph, NodeRef node);
term::Line field_line(std::string_view label, std::string_view value);
// A file's load error, one line per line of its text: pytest's API met in a file is listed a use a
// line, and every use must be seen. With `columns` (> 0), each line is wrapped to rows that wide, so
// that none of it is cut at the pane's edge.
void error_field(std::vector<term::Line>& lines, std::string_view error, std::size_t columns = 0);
// `text` in rows of at most `columns` terminal columns (0: one row), broken after a space where one is
// near the edge, else between characters.
std::vector<std::string> wrap_text(std::string_view text, std::size_t columns);
term::Line section_header(std::string_view title);
term::Line connection_line(std::string_view letter, std::string_view name);
term::Line broken_edge_line(std::string_view name, std::string_view context);
std::vector<const BrokenEdge*> broken_edges_for(const InspectGraph& graph, NodeRef node);
void preview_edges(std::vector<term::Line>& lines, const std::vector<NodeRef>& nodes, const InspectGraph& graph);
}  // namespace styles

// `columns`: the width the lines are drawn in, to wrap a load error to (0: unwrapped).
std::vector<term::Line> render_detail(const InspectGraph& graph, NodeRef node, std::size_t columns = 0);
// The lines of the detail that are the node's own: the header, its fields, and what cannot be
// selected (unresolved fixtures, variants), without the lists of connected nodes.
std::vector<term::Line> render_detail_head(const InspectGraph& graph, NodeRef node, std::size_t columns = 0);
std::vector<NodeRef> collect_selectable_edges(const InspectGraph& graph, NodeRef node);
std::size_t selectable_edge_count(const InspectGraph& graph, NodeRef node);
std::optional<NodeRef> edge_node_at(const InspectGraph& graph, NodeRef node, std::size_t index);

}  // namespace vornale::inspect
