/*
 * Strips the root directory from paths and node ids by comparing text alone, without asking the
 * file system.
 */
#include "report/portable.hpp"

namespace vornale::report {

std::string root_relative(std::string_view path, std::string_view rootdir) {
    while (rootdir.size() > 1 && rootdir.back() == '/') rootdir.remove_suffix(1);
    if (rootdir.empty()) return std::string(path);
    // The root "/" already ends with the separator.
    std::size_t cut = rootdir == "/" ? 1 : rootdir.size() + 1;
    // The size check keeps `path[cut - 1]` in range, and the separator check keeps siblings out:
    // with root "/a/b", "/a/bc/t.py" stays whole.
    if (path.size() <= cut || !path.starts_with(rootdir) || path[cut - 1] != '/') return std::string(path);
    path.remove_prefix(cut);
    while (path.starts_with("./")) path.remove_prefix(2);
    return std::string(path);
}

std::string portable_node_id(std::string_view node_id, std::string_view rootdir) {
    auto sep = node_id.find("::");
    // Without "::" the whole id is a path.
    if (sep == std::string_view::npos) return root_relative(node_id, rootdir);
    return root_relative(node_id.substr(0, sep), rootdir) + std::string(node_id.substr(sep));
}

}  // namespace vornale::report
