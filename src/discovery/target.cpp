#include "discovery/target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include "discovery/filter.hpp"

namespace vornale::discovery::target {

std::vector<std::string> missing_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) out.push_back(p);
    }
    return out;
}

std::string render_missing_paths(const std::vector<std::string>& missing) {
    std::string out = "error: no such path\n";
    for (const auto& path : missing) out += "  " + path + "\n";
    out += "\nA path that does not exist is a usage error, not an empty run.\n";
    out += "Nothing ran. See docs/user/reference/exit-codes.md.\n";
    return out;
}

std::string render_missing_testpaths_warning(const std::vector<std::string>& missing) {
    std::string out;
    for (const auto& path : missing)
        out += "warning: testpaths entry " + path + " does not exist; nothing is collected from it\n";
    return out;
}

std::string render_no_testpaths(const std::vector<std::string>& missing) {
    std::string out = "error: no such path (every testpaths entry of pyproject.toml is missing)\n";
    for (const auto& path : missing) out += "  " + path + "\n";
    out += "\nA path that does not exist is a usage error, not an empty run.\n";
    out += "Nothing ran. See docs/user/reference/exit-codes.md.\n";
    return out;
}

std::vector<NodeId> unmatched_targets(std::span<const NodeId> targets, std::span<const TestItemPtr> items) {
    // Items by the file part of their id: a literal target can only be matched by an item of its own file.
    std::unordered_map<std::string_view, std::vector<std::string_view>> by_file;
    for (const auto& item : items) {
        std::string_view id = item->node_id.view();
        by_file[filter::file_part(id)].push_back(id);
    }
    auto matched = [&](std::string_view target) {
        auto check = [&](const std::vector<std::string_view>& ids) {
            for (std::string_view id : ids)
                if (filter::matches_node_id_prefix(id, target, false)) return true;
            return false;
        };
        if (target.find("::") == std::string_view::npos) {
            for (const auto& [file, ids] : by_file)
                if (check(ids)) return true;
            return false;
        }
        auto it = by_file.find(filter::file_part(target));
        return it != by_file.end() && check(it->second);
    };
    // A glob (a parameter id in brackets makes one) needs one match over all collected items,
    // whichever files they come from; a pattern that does not compile has none.
    auto glob_matched = [&](std::string_view target) {
        std::string id(target);
        for (const auto& m : filter::build_glob_matchers(std::span<const std::string>(&id, 1)))
            for (const auto& item : items)
                if (m.glob.matches(item->node_id.view())) return true;
        return false;
    };
    std::vector<NodeId> out;
    for (const auto& target : targets) {
        bool glob = filter::contains_glob_chars(target.view());
        if (!(glob ? glob_matched(target.view()) : matched(target.view()))) out.push_back(target);
    }
    return out;
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string_view strip_verbatim(std::string_view text) {
    constexpr std::string_view kVerbatim = "\\\\?\\";
    if (text.starts_with(kVerbatim)) text.remove_prefix(kVerbatim.size());
    return text;
}

std::string base_text(std::string_view rootdir) {
    if (!rootdir.empty()) return std::string(rootdir);
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return {};
    return buf;  // a cwd that is not valid UTF-8 still shortens nothing useful; kept as read
}

// A target under the root directory is shown relative to it; any other in full.
std::string display_form(std::string_view target, std::string_view base) {
    const auto sep = target.find("::");
    if (sep == std::string_view::npos) return std::string(target);
    std::string_view path = strip_verbatim(target.substr(0, sep));
    std::string_view rest = target.substr(sep + 2);
    base = strip_verbatim(base);
    while (!base.empty() && is_separator(base.back())) base.remove_suffix(1);
    if (base.empty() || !path.starts_with(base) || path.size() == base.size() || !is_separator(path[base.size()]))
        return std::string(target);
    std::string_view after = path.substr(base.size());
    while (!after.empty() && is_separator(after.front())) after.remove_prefix(1);
    if (after.empty()) return std::string(target);
    return std::string(after) + "::" + std::string(rest);
}

}  // namespace

std::string render_unmatched_targets(std::span<const NodeId> targets, std::string_view rootdir) {
    const std::string base = base_text(rootdir);
    std::string out = "error: no such test\n";
    for (const auto& target : targets) out += "  " + display_form(target.view(), base) + "\n";
    out += "\nA node ID that matches no test is a usage error, not an empty run.\n";
    out += "Nothing ran. See docs/user/reference/exit-codes.md.\n";
    return out;
}

}  // namespace vornale::discovery::target
