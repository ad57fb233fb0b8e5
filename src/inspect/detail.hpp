// The detail view of one node, its selectable edges, and the line builders the preview shares.
#pragma once

#include <cstddef>
#include <optional>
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
// line, and every use must be seen.
void error_field(std::vector<term::Line>& lines, std::string_view error);
term::Line section_header(std::string_view title);
term::Line connection_line(std::string_view letter, std::string_view name);
term::Line broken_edge_line(std::string_view name, std::string_view context);
std::vector<const BrokenEdge*> broken_edges_for(const InspectGraph& graph, NodeRef node);
void preview_edges(std::vector<term::Line>& lines, const std::vector<NodeRef>& nodes, const InspectGraph& graph);
}  // namespace styles

std::vector<term::Line> render_detail(const InspectGraph& graph, NodeRef node);
// The lines of the detail that are the node's own: the header, its fields, and what cannot be
// selected (unresolved fixtures, variants), without the lists of connected nodes.
std::vector<term::Line> render_detail_head(const InspectGraph& graph, NodeRef node);
std::vector<NodeRef> collect_selectable_edges(const InspectGraph& graph, NodeRef node);
std::size_t selectable_edge_count(const InspectGraph& graph, NodeRef node);
std::optional<NodeRef> edge_node_at(const InspectGraph& graph, NodeRef node, std::size_t index);

}  // namespace vornale::inspect
