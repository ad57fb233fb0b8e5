/*
 * Shows the source behind a graph node, either as lines for the terminal or in the user's editor.
 * node_source_location gives the file as the graph names it, resolve_in_root makes that a path
 * that can be opened, and read_source_lines loads it and passes each line through displayable.
 * Failures to read come back as a line of text to show, while open_in_editor returns its failures
 * as an error.
 */
#include "inspect/source.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "inspect/detail.hpp"

extern char** environ;

namespace vornale::inspect {

// Only tests and fixtures whose source is a file have a location. The line is always 1, the top of
// the file.
std::optional<std::pair<std::string, std::uint32_t>> node_source_location(const InspectGraph& g, NodeRef node) {
    if (!g.contains(node)) return std::nullopt;
    if (node.kind == NodeKind::Fixture) {
        const auto& s = g.fixtures[node.index].source;
        if (!is_file_source(s)) return std::nullopt;
        return std::pair{s, 1u};
    }
    if (node.kind == NodeKind::Test) {
        const auto& n = g.tests[node.index].name;
        // A test's name starts with its file: "a/test_x.py::test_y" gives "a/test_x.py". Without
        // "::" the whole name is taken.
        return std::pair{n.substr(0, n.find("::")), 1u};
    }
    return std::nullopt;
}

std::string resolve_in_root(const std::string& rootdir, const std::string& path) {
    if (rootdir.empty() || path.starts_with("/")) return path;
    return rootdir + (rootdir.ends_with("/") ? "" : "/") + path;
}

std::vector<term::Line> read_source_lines(const std::string& shown_path, const std::string& open_path) {
    std::ifstream in(open_path, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    // An empty file does not end up here: the failed insertion marks ss, not in, and the result is
    // simply no lines.
    if (!in) return {term::plain(fmt::format("  Error reading {}: {}", shown_path, std::strerror(errno ? errno : ENOENT)))};
    // Reject text that is not UTF-8, as the reader of a text file would.
    if (!text::is_valid(text))
        return {term::plain(fmt::format("  Error reading {}: stream did not contain valid UTF-8", shown_path))};
    std::vector<std::string> raw;
    std::size_t start = 0;
    // A final newline starts no extra line: "a\r\nb\n" gives "a" and "b". A last line without a
    // newline is kept.
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
        raw.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // Numbers are padded to the width of the largest, so 120 lines give a width of 3 and the
    // separators align.
    std::size_t w = std::to_string(raw.empty() ? 0 : raw.size()).size();
    std::vector<term::Line> out;
    for (std::size_t i = 0; i < raw.size(); ++i)
        out.push_back({{fmt::format(" {:>{}} │ ", i + 1, w), styles::kDim}, {displayable(raw[i]), {}}});
    return out;
}

std::string displayable(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    // Counts terminal cells rather than bytes, since tab stops depend on what is drawn before
    // them.
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size();) {
        auto d = text::decode_at(line, i);
        char32_t cp = d.cp;
        if (d.invalid()) {  // not UTF-8: the reader refused such files, keep the byte's place visible
            out += text::kReplacement;
            ++column;
            ++i;
            continue;
        }
        std::string_view ch = line.substr(i, d.len);
        i += d.len;
        if (cp == '\t') {
            // A tab fills up to the next stop, and one already on a stop moves a full kTabStop
            // further.
            std::size_t next = (column / kTabStop + 1) * kTabStop;
            out.append(next - column, ' ');
            column = next;
            continue;
        }
        // Other control characters would move the cursor or change the terminal's state.
        if (text::is_control(cp)) continue;
        out += ch;
        column += static_cast<std::size_t>(text::char_width(cp));
    }
    return out;
}

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!text::is_valid(s)) return std::nullopt;
    return s;
}

}  // namespace

// Blocks until the editor exits; only exit status 0 counts as success.
std::expected<void, std::string> open_in_editor(const std::string& path, std::uint32_t line) {
    std::string program = env_text("VISUAL").value_or(env_text("EDITOR").value_or("vi"));
    std::string plus = fmt::format("+{}", line);
    // Holds pointers into program, plus and path, which must stay alive and unchanged until the
    // spawn. The null ends the list.
    std::vector<char*> argv{program.data(), plus.data(), const_cast<char*>(path.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals stay ignored across exec, so the editor would inherit that for these two if
    // they were not reset. The set takes effect only with the flag below.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    if (rc != 0) return std::unexpected(fmt::format("failed to launch {}: {}", program, std::strerror(rc)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the editor still runs, so EINTR means waiting
        // again.
        if (errno != EINTR) return std::unexpected(fmt::format("failed to launch {}: {}", program, std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return std::unexpected(fmt::format("{} exited with exit status: {}", program, WEXITSTATUS(status)));
    return std::unexpected(fmt::format("{} exited with signal: {}", program, WTERMSIG(status)));
}

}  // namespace vornale::inspect
