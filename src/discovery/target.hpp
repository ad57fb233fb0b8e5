// Path targets of the command line that do not exist.
#pragma once

#include <string>
#include <vector>

namespace vornale::discovery::target {

// The targets whose metadata cannot be read (symbolic links followed, so a dangling link is
// missing), in the given order.
std::vector<std::string> missing_paths(const std::vector<std::string>& paths);

// The usage error for path targets that do not exist; every line ends with a line break.
std::string render_missing_paths(const std::vector<std::string>& missing);

}  // namespace vornale::discovery::target
