/*
 * Turns the text of an ignore file into an ordered list of rules and decides paths against it.
 * load reads the file and hands its text to parse, which keeps a rule for each line parse_line
 * accepts. The rules must stay in file order, because decide scans them from the end so that a
 * later line overrides an earlier one.
 */
#include "discovery/ignore.hpp"

#include "core/files/read_regular.hpp"

namespace vornale::discovery::ignore {

std::optional<bool> IgnoreFile::decide(std::string_view rel, bool is_dir) const {
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (it->glob.matches(rel)) return !it->negated;
    }
    return std::nullopt;
}

namespace {

std::optional<Rule> parse_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ') {
        std::size_t backslashes = 0;
        for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
        if (backslashes % 2 == 1) break;
        line.remove_suffix(1);
    }
    if (line.empty()) return std::nullopt;
    Rule rule{};
    std::string pattern;
    if (line.front() == '!') {
        rule.negated = true;
        line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
        line.remove_prefix(1);
        pattern += '\\';
    }
    // Removed before the anchor test below, so `build/` has no separator left and still matches at
    // any depth.
    if (line.size() > 1 && line.back() == '/' && line[line.size() - 2] != '\\') {
        rule.dir_only = true;
        line.remove_suffix(1);
    }
    if (line.empty() || line == "/") return std::nullopt;
    pattern += line;
    // A separator at the start or in the middle anchors the pattern to the file's directory;
    // otherwise it matches a name at any depth.
    bool anchored = pattern.find('/') != std::string::npos;
    if (pattern.front() == '/') pattern.erase(0, 1);
    if (!anchored && !pattern.starts_with("**")) pattern = "**/" + pattern;
    auto g = glob::Glob::compile(pattern, glob::Options{.literal_separator = true});
    if (!g) return std::nullopt;
    rule.glob = std::move(*g);
    return rule;
}

}  // namespace

IgnoreFile parse(std::string dir, std::string_view text) {
    IgnoreFile f;
    f.dir = std::move(dir);
    std::size_t start = 0;
    // Text ending in a newline gets one last pass with an empty line, which yields no rule.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (auto r = parse_line(line)) f.rules.push_back(std::move(*r));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return f;
}

std::optional<IgnoreFile> load(const std::string& dir, const char* name) {
    // The root already ends in a separator, so joining it the usual way would give `//name`.
    std::string path = dir == "/" ? "/" + std::string(name) : dir + "/" + name;
    auto text = files::read_regular_file(path);
    if (!text) return std::nullopt;
    return parse(dir, *text);
}

}  // namespace vornale::discovery::ignore
