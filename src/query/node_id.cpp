#include "query/node_id.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vornale::query {

namespace {

std::string canonical_file(const std::filesystem::path& p) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(p, ec);
    return (ec ? p.lexically_normal() : resolved).string();
}

}  // namespace

std::vector<std::string> absolute_node_ids(std::string_view text, const std::string& rootdir, const std::string& cwd) {
    std::vector<std::string> out;
    auto sep = text.find("::");
    if (sep == std::string_view::npos || sep == 0) return out;
    // A node id starts with a file: a path, or a name with its suffix. "TestLogin::test_ok" starts
    // with a class (whose name never holds a dot or a slash) and is a name, not a node id.
    if (text.substr(0, sep).find_first_of("./") == std::string_view::npos) return out;
    std::filesystem::path file(text.substr(0, sep));
    std::string rest(text.substr(sep));
    if (rest.ends_with(']'))
        if (auto open = rest.find('['); open != std::string::npos) rest.erase(open);
    std::vector<std::filesystem::path> bases;
    if (file.is_absolute()) bases.emplace_back();
    else {
        if (!cwd.empty()) bases.emplace_back(cwd);
        if (!rootdir.empty()) bases.emplace_back(rootdir);
    }
    for (const auto& base : bases) {
        std::string id = canonical_file(base.empty() ? file : base / file) + rest;
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

std::string working_directory() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

}  // namespace vornale::query
