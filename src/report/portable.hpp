// Names in the report files, made independent of where the project is checked out: a path below
// the root directory is written relative to it, anything else stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace vornale::report {

// The path relative to the root directory when it lies below it; otherwise unchanged.
std::string root_relative(std::string_view path, std::string_view rootdir);
// The node id with its module path (the text before the first "::") made root-relative.
std::string portable_node_id(std::string_view node_id, std::string_view rootdir);

}  // namespace vornale::report
