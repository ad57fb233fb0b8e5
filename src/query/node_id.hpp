// Node ids as the user writes them: the file part relative to the working directory or to the
// root directory, or absolute.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornale::query {

// The absolute ids a node id text ("path::name", "path::Class::name[case]") may stand for, its file
// part taken from the working directory first, then from the root directory; a parameter id is
// left out, since entries stand for whole functions. Empty when the text holds no "::", or when what
// comes before it is no file's path or name ("TestLogin::test_ok" is a name, not a node id).
std::vector<std::string> absolute_node_ids(std::string_view text, const std::string& rootdir,
                                           const std::string& cwd);

// The process's working directory, "" when it cannot be read.
std::string working_directory();

}  // namespace vornale::query
