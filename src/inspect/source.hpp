// Finding a node's file, reading it as numbered lines, and handing it to the user's editor.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inspect/graph/nodes.hpp"
#include "inspect/term.hpp"

namespace vornale::inspect {

// (path as shown, line number); nothing for marks, conftests, plugins and plugin-provided fixtures.
std::optional<std::pair<std::string, std::uint32_t>> node_source_location(const InspectGraph& graph, NodeRef node);
// Shown paths are relative to the root directory; files are opened from there.
std::string resolve_in_root(const std::string& rootdir, const std::string& path);
std::vector<term::Line> read_source_lines(const std::string& shown_path, const std::string& open_path);
// A source line as the terminal should show it: tabs expanded to the next tab stop (every
// `kTabStop` columns of the text), other control characters left out.
inline constexpr std::size_t kTabStop = 8;
std::string displayable(std::string_view line);
// VISUAL, else EDITOR, else "vi", with "+LINE" and the path.
std::expected<void, std::string> open_in_editor(const std::string& path, std::uint32_t line);

}  // namespace vornale::inspect
