// Command-line targets that match nothing: paths that do not exist and node ids that match no test.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/item.hpp"
#include "core/types/node_id.hpp"

namespace vornale::discovery::target {

// The targets whose metadata cannot be read (symbolic links followed, so a dangling link is
// missing), in the given order.
std::vector<std::string> missing_paths(const std::vector<std::string>& paths);

// The usage error for path targets that do not exist; every line ends with a line break. With
// `suggest`, a path whose directory exists is followed by the closest name in that directory, as
// "(did you mean tests/test_app.py?)".
std::string render_missing_paths(const std::vector<std::string>& missing, bool suggest = false);

// `testpaths` entries that do not exist. Each is a warning while another entry exists; when none
// does, the run is a usage error as the same paths on the command line would be. Both texts show
// the entries as written (relative to the root directory) and end with a line break.
std::string render_missing_testpaths_warning(const std::vector<std::string>& missing);
std::string render_no_testpaths(const std::vector<std::string>& missing);

// The node-id targets that match no collected item, in target order: a literal target by the
// node-id prefix rule, a glob target (parameter targets included) by a whole-id match.
std::vector<NodeId> unmatched_targets(std::span<const NodeId> targets, std::span<const TestItemPtr> items);
// The usage-error text for them; it ends with its own newline. A target is followed by the closest
// test of its own file among `items`, when there is a close one.
std::string render_unmatched_targets(std::span<const NodeId> targets, std::string_view rootdir,
                                     std::span<const TestItemPtr> items = {});

}  // namespace vornale::discovery::target
