#include "discovery/target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "discovery/edit_distance.hpp"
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

namespace {

// How far a typo may be from what was meant: two edits, or a third of the name for long names.
std::size_t typo_budget(std::string_view name) { return std::max<std::size_t>(2, name.size() / 3); }

// The closest entry of the missing path's directory, written with the directory as the user wrote it.
std::optional<std::string> closest_path(const std::string& missing) {
    namespace fs = std::filesystem;
    fs::path path(missing);
    while (!path.empty() && !path.has_filename()) path = path.parent_path();  // "tests/test_ap.py/"
    std::string name = path.filename().string();
    fs::path parent = path.parent_path();
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string entry = it->path().filename().string();
        // The missing name is there when it is a link to nothing, and so is any other such link:
        // neither is a path that exists, so neither corrects the mistake.
        std::error_code missing;
        if (entry == name || !fs::exists(it->path(), missing)) continue;
        names.push_back(std::move(entry));
        if (names.size() > 10000) break;  // a huge directory is not worth a suggestion
    }
    std::sort(names.begin(), names.end());
    auto best = edit_distance::closest_match(name, names, typo_budget(name));
    if (!best) return std::nullopt;
    return parent.empty() ? *best : (parent / *best).string();
}

}  // namespace

std::string render_missing_paths(const std::vector<std::string>& missing, bool suggest) {
    std::string out = "error: no such path\n";
    for (const auto& path : missing) {
        out += "  " + path;
        if (suggest)
            if (auto close = closest_path(path)) out += " (did you mean " + *close + "?)";
        out += "\n";
    }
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
    if (targets.empty()) return {};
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

// The tests a file defines, read line by line from its text: `def test*` at the top level, and in a
// `class Test*` block as "Class::name". Only good for a suggestion.
std::vector<std::string> written_test_names(std::string_view file) {
    std::vector<std::string> names;
    std::ifstream in{std::string(file)};
    std::string line, klass;
    auto word = [](std::string_view text) {
        std::size_t n = 0;
        while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '_')) ++n;
        return text.substr(0, n);
    };
    for (std::size_t count = 0; std::getline(in, line) && count < 100000; ++count) {
        std::string_view rest = line;
        std::size_t indent = rest.find_first_not_of(" \t");
        if (indent == std::string_view::npos) continue;
        rest.remove_prefix(indent);
        if (indent == 0 && !rest.starts_with("def ") && !rest.starts_with("async ") && !rest.starts_with("@") &&
            !rest.starts_with("#"))
            klass.clear();
        if (indent == 0 && rest.starts_with("class ")) {
            std::string_view name = word(rest.substr(6));
            if (name.starts_with("Test")) klass = std::string(name);
            continue;
        }
        if (rest.starts_with("async ")) {
            rest.remove_prefix(5);
            rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
        }
        if (!rest.starts_with("def ")) continue;
        std::string_view name = word(rest.substr(4));
        if (!name.starts_with("test")) continue;
        if (indent == 0) names.emplace_back(name);
        else if (!klass.empty()) names.push_back(klass + "::" + std::string(name));
    }
    return names;
}

// The closest test of the target's own file, by its function-level id. A target naming a case of a
// test that exists gets none: the test is right, the case is not one of its cases.
std::optional<std::string> closest_test(std::string_view target, std::span<const TestItemPtr> items) {
    auto sep = target.find("::");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view file = target.substr(0, sep);
    std::string_view wanted = target.substr(sep + 2);
    wanted = wanted.substr(0, wanted.find('['));
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    for (const auto& item : items) {
        std::string_view id = item->node_id.view();
        if (filter::file_part(id) != file) continue;
        std::string_view name = id.substr(file.size() + 2);
        name = name.substr(0, name.find('['));
        if (seen.insert(name).second) names.emplace_back(name);
    }
    // A file whose tests the pre-scan already ruled out for this target was never collected; its
    // test definitions as written are close enough for a suggestion.
    if (names.empty()) names = written_test_names(file);
    if (std::find(names.begin(), names.end(), wanted) != names.end()) return std::nullopt;
    auto best = edit_distance::closest_match(wanted, names, typo_budget(wanted));
    if (!best) return std::nullopt;
    return std::string(file) + "::" + *best;
}

}  // namespace

std::string render_unmatched_targets(std::span<const NodeId> targets, std::string_view rootdir,
                                     std::span<const TestItemPtr> items) {
    const std::string base = base_text(rootdir);
    std::string out = "error: no such test\n";
    for (const auto& target : targets) {
        out += "  " + display_form(target.view(), base);
        if (auto close = closest_test(target.view(), items)) out += " (did you mean " + display_form(*close, base) + "?)";
        out += "\n";
    }
    out += "\nA node ID that matches no test is a usage error, not an empty run.\n";
    out += "Nothing ran. See docs/user/reference/exit-codes.md.\n";
    return out;
}

}  // namespace vornale::discovery::target
