/*
 * Narrows a list of test files to those that changes since a git reference can affect.
 * filter_affected_with_diagnostics drives the steps: run_git finds the top level and lists changed
 * and untracked paths, classify sorts them, and tests are picked in three rounds: changed
 * themselves, reached by a conftest or fixture home, or importing a changed source. Each round
 * only adds to the selection, and the import search gets just the tests still left over. A
 * selection without a value stands for all tests, an empty list for none.
 */
#include "discovery/affected.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/pass_error.hpp"
#include "core/text/utf8.hpp"

extern char** environ;

namespace vornale::discovery::affected {

namespace fs = std::filesystem;

std::string display(const AffectedError& error) {
    // The last branch takes every alternative not named before it and reads its `reference`, so a
    // new error type needs a branch of its own.
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, affected_error::NotARepository>)
                return "--affected requires a git repository";
            else if constexpr (std::is_same_v<T, affected_error::CommandFailed>)
            {
                // git ends its messages with a line break; the text is shown inside one line.
                std::string_view text = e.text;
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
                return fmt::format("git command failed: {}", text);
            }
            else
                return fmt::format("invalid --affected reference '{}': a reference cannot begin with '-'", e.reference);
        },
        error);
}

namespace {

std::string trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Resolves symlinks, or gives the text back unchanged when that fails, for example because the
// path does not exist.
std::string canonical_or(const std::string& text) {
    std::error_code ec;
    fs::path resolved = fs::canonical(text, ec);
    return ec ? text : resolved.string();
}

// Component-wise: `path` equals `dir` or lies below it.
bool starts_with_components(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d) {
        // Empty components, such as the one a trailing slash leaves, are skipped on both sides, so
        // "/r/pkg/" and "/r/pkg" act alike.
        if (d->empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        // Whole components are compared, so "/r/pkg" does not contain "/r/pkg2/test_a.py", which a
        // plain text prefix would.
        if (p == path.end() || *p != *d) return false;
        ++p;
    }
    return true;
}

// Test files may come through a symlinked root while git answers real paths.
fs::path comparable(const std::string& path) {
    std::error_code ec;
    // The weak form resolves the part that exists and keeps the rest, so a path that git lists as
    // deleted can still be compared.
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? fs::path(path).lexically_normal() : resolved;
}

}  // namespace

// Runs git in `cwd` and collects both output streams until they end. The error string covers only
// a failure to set up or start the process; a git that ran and failed comes back as a normal
// result with its exit status, which check_git_output judges.
std::expected<ProcessOutput, std::string> run_git(const std::vector<std::string>& args, const std::string& cwd) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // close may overwrite errno, so the cause is kept first.
        int saved = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(std::string(std::strerror(saved)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // All pipe ends are close-on-exec, but the copies made by dup2 are not: git keeps just
    // descriptors 1 and 2 of them.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The directory changes in the child alone; the working directory of this process, shared by
    // its threads, stays as it is.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> owned{"git"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `owned`, so these must all be in place first: a later
    // insertion could move them and leave the pointers dangling.
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    // The parent's write ends are closed next, whether or not the spawn worked. While one stayed
    // open here, the reads below would never see the end of the stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(std::string(std::strerror(spawned)));
    }

    ProcessOutput result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    // Both pipes are drained in one loop. Reading one to its end first could block for good once
    // git fills the other and waits for room.
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll passes over negative descriptors, so a finished stream stays in the array
            // without being reported. Testing for any event, not just POLLIN, also catches a
            // hang-up, whose read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // Collects the child so that it does not remain as a zombie; an interrupted wait is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A git ended by a signal has no exit code and gets -1, which check_git_output treats as a
    // failure like any other nonzero status.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::expected<void, AffectedError> check_git_output(const ProcessOutput& output) {
    if (output.exit_status == 0) return {};
    std::string text = text::lossy(output.err);
    // The lowered copy serves only the search; the message passed on keeps git's own capitals.
    std::string lowered = text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lowered.find("not a git repository") != std::string::npos)
        return std::unexpected(AffectedError(affected_error::NotARepository{}));
    return std::unexpected(AffectedError(affected_error::CommandFailed{std::move(text)}));
}

// Splits at line feeds and drops empty lines. A carriage return is removed only where a line feed
// follows it: "a\r\nb" gives "a" and "b", while a final "b\r" without a line feed keeps it.
std::vector<std::string> parse_diff_output(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> parse_z_output(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        // The last entry counts even without a closing NUL. For "a", NUL, "b" the second round
        // takes end = 3 and then sets start to 4, past the size, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        if (end > start) entries.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

namespace {

std::string_view file_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool documentation(std::string_view path) {
    for (std::string_view ext : {".md", ".rst", ".adoc", ".pyi"})
        if (path.ends_with(ext)) return true;
    return false;
}

}  // namespace

// The order of the tests decides where a path goes. Python files are sorted first, so an untracked
// one still counts as a change; of the other files, documentation and untracked ones are only
// counted, and the rest are unplaced. `ignored_count` is added to, not reset.
ChangedFiles classify(const std::vector<std::string>& lines, std::uint64_t& ignored_count,
                      const std::set<std::string>& untracked) {
    ChangedFiles changed;
    for (const auto& line : lines) {
        if (file_name(line) == "pyproject.toml") {
            changed.config_changed = true;
            // The caller selects every test once config_changed is set, so the remaining paths
            // need no sorting; the lists and the count then cover only the paths before this one.
            break;
        }
        if (line.ends_with(".py")) {
            std::string_view name = file_name(line);
            if (line.ends_with("conftest.py")) {
                changed.conftests.push_back(line);
                // A conftest does not join the sources, so it reaches tests by directory and is
                // not handed to the import search.
                continue;
            }
            changed.sources.push_back(line);
            // Homes are listed here as well as among the sources: they reach the tests below them
            // and also those that import them.
            if (name == "__fixtures__.py" || name == "__init__.py") changed.homes.push_back(line);
        } else if (documentation(line) || untracked.contains(line)) {
            ++ignored_count;
        } else {
            changed.unplaced.push_back(line);
        }
    }
    return changed;
}

// Both sides pass through comparable, so different spellings of one file match. The result holds
// the tests as the caller spelled them, sorted and without repeats.
std::vector<std::string> directly_changed_tests(const std::vector<std::string>& test_files,
                                                const std::string& toplevel, const std::vector<std::string>& sources) {
    std::vector<std::string> matches;
    std::vector<fs::path> changed;
    // The changed paths are relative to the top level of the repository, so they are joined to it
    // before they are compared.
    for (const auto& source : sources) changed.push_back(comparable((fs::path(toplevel) / source).string()));
    for (const auto& test : test_files) {
        fs::path normal = comparable(test);
        bool hit = std::find(changed.begin(), changed.end(), normal) != changed.end();
        if (hit) matches.push_back(test);
    }
    std::sort(matches.begin(), matches.end());
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    return matches;
}

// Picks the tests that lie in or below the directory of a given file. Only the parent directory
// matters, so the caller also passes fixture homes and package files.
std::vector<std::string> conftest_affected_tests(const std::vector<std::string>& test_files,
                                                 const std::string& toplevel,
                                                 const std::vector<std::string>& conftests) {
    std::vector<fs::path> dirs;
    for (const auto& conftest : conftests) {
        fs::path joined = comparable((fs::path(toplevel) / conftest).string());
        if (!joined.has_parent_path()) continue;
        fs::path parent = joined.parent_path();
        if (std::find(dirs.begin(), dirs.end(), parent) == dirs.end()) dirs.push_back(std::move(parent));
    }
    std::vector<std::string> matches;
    for (const auto& test : test_files) {
        fs::path normal = comparable(test);
        if (std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return starts_with_components(normal, d); }))
            matches.push_back(test);
    }
    std::sort(matches.begin(), matches.end());
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    return matches;
}

std::expected<AffectedResult, AffectedError> filter_affected_with_diagnostics(const std::vector<std::string>& test_files,
                                                                               const std::string& rootdir,
                                                                               const std::string& base_ref,
                                                                               const std::vector<std::string>& plugins) {
    AffectedResult result;
    auto& diag = result.diagnostics;
    diag.base_ref = base_ref;
    diag.total_test_files = test_files.size();
    // Refused before any git process starts, which gives this mistake an error of its own.
    if (base_ref.starts_with('-'))
        return std::unexpected(AffectedError(affected_error::InvalidReference{base_ref}));

    const std::string root = canonical_or(rootdir);
    auto top_run = run_git({"--no-optional-locks", "rev-parse", "--show-toplevel"}, root);
    if (!top_run)
        return std::unexpected(AffectedError(
            affected_error::CommandFailed{fmt::format("failed to run `git rev-parse` in {}: {}", root, top_run.error())}));
    if (auto checked = check_git_output(*top_run); !checked) return pass_error(checked);
    // The later commands run from here, not from the root directory: ls-files lists only what lies
    // below its working directory, and both lists then hold paths relative to the same place.
    const std::string toplevel = canonical_or(trim(text::lossy(top_run->out)));

    // `-z` keeps unusual file names unquoted; the reference can never be read as an option or a path.
    // Without rename detection a moved file is listed under its old path and its new one, so the
    // importers of either are found.
    auto diff = run_git({"--no-optional-locks", "diff", "--name-only", "--no-renames", "-z", "--end-of-options",
                         base_ref, "--"},
                        toplevel);
    if (!diff)
        return std::unexpected(AffectedError(
            affected_error::CommandFailed{fmt::format("failed to run `git diff` in {}: {}", toplevel, diff.error())}));
    if (auto checked = check_git_output(*diff); !checked) return pass_error(checked);
    std::vector<std::string> lines = parse_z_output(text::lossy(diff->out));

    // Files not yet added to git are changes too; what running the tests leaves behind (our timing
    // cache, the bytecode the imports wrote) is not.
    auto untracked = run_git({"--no-optional-locks", "ls-files", "--others", "--exclude-standard",
                              "--exclude=.vornale_cache/", "--exclude=__pycache__/", "-z", "--full-name"},
                             toplevel);
    if (!untracked)
        return std::unexpected(AffectedError(affected_error::CommandFailed{
            fmt::format("failed to run `git ls-files` in {}: {}", toplevel, untracked.error())}));
    if (auto checked = check_git_output(*untracked); !checked) return pass_error(checked);
    std::set<std::string> untracked_paths;
    for (auto& path : parse_z_output(text::lossy(untracked->out))) {
        // Copied into the set before the path may be moved into `lines`. A file removed from the
        // index but kept on disk can be in both lists, hence the search for it.
        untracked_paths.insert(path);
        if (std::find(lines.begin(), lines.end(), path) == lines.end()) lines.push_back(std::move(path));
    }

    diag.changed_count = lines.size();
    if (lines.empty()) {
        // A set but empty selection means that no test is affected, unlike the nullopt below,
        // which keeps them all.
        result.selection = std::vector<std::string>{};
        return result;
    }
    ChangedFiles changed = classify(lines, diag.ignored_count, untracked_paths);
    diag.changed_conftests = changed.conftests;
    diag.changed_sources = changed.sources;
    diag.unplaced = changed.unplaced;
    // A changed file the graph cannot place (a data file, a lock file, a build script) may be read
    // by any test: nothing is left out.
    if (changed.config_changed || !changed.unplaced.empty()) {
        result.selection = std::nullopt;
        diag.affected_count = diag.total_test_files;
        return result;
    }

    const import_graph::Anchors anchors{toplevel, root, plugins};
    diag.direct_matches = directly_changed_tests(test_files, toplevel, changed.sources);
    // Fixture homes and package files reach the tests below them, as a conftest does. A fixture
    // home that no test lies below, or that sits beside a plugin, is seen through the plugin: by
    // every test.
    std::vector<std::string> scopes = changed.conftests;
    bool seen_by_all = false;
    std::vector<fs::path> plugin_dirs;
    // The plugin files are looked up only when a fixture home or package file changed, as nothing
    // else uses their directories.
    if (!changed.homes.empty())
        for (const auto& file : import_graph::plugin_files(plugins, anchors))
            plugin_dirs.push_back(comparable(file).parent_path());
    for (const auto& home : changed.homes) {
        fs::path dir = comparable((fs::path(toplevel) / home).string()).parent_path();
        bool tests_below = std::any_of(test_files.begin(), test_files.end(),
                                       [&](const std::string& t) { return starts_with_components(comparable(t), dir); });
        bool beside_plugin = std::find(plugin_dirs.begin(), plugin_dirs.end(), dir) != plugin_dirs.end();
        // Only a fixture home can reach every test this way. An `__init__.py` with no tests below
        // it adds a scope that matches nothing, and its importers are still found through the
        // sources.
        if (file_name(home) == "__fixtures__.py" && (!tests_below || beside_plugin)) seen_by_all = true;
        scopes.push_back(home);
    }
    std::vector<std::string> under_conftest = conftest_affected_tests(test_files, toplevel, scopes);
    // Sorted and freed of repeats like the list it replaces.
    if (seen_by_all) {
        under_conftest = test_files;
        std::sort(under_conftest.begin(), under_conftest.end());
        under_conftest.erase(std::unique(under_conftest.begin(), under_conftest.end()), under_conftest.end());
    }
    // Holds just the direct matches at first, so a test found both ways is reported as direct
    // only. Inserting the others before the loop below would leave conftest_matches empty.
    std::set<std::string> selected(diag.direct_matches.begin(), diag.direct_matches.end());
    for (const auto& t : under_conftest)
        if (!selected.contains(t)) diag.conftest_matches.push_back(t);
    selected.insert(under_conftest.begin(), under_conftest.end());

    std::vector<std::string> remaining;
    for (const auto& t : test_files)
        if (!selected.contains(t)) remaining.push_back(t);
    // Tests already chosen are left out of the import search, so they have no entry in
    // import_analyses.
    if (!remaining.empty() && !changed.sources.empty()) {
        diag.import_analyses = import_graph::resolve_affected_with_diagnostics(remaining, changed.sources, anchors);
        for (const auto& analysis : diag.import_analyses)
            if (analysis.is_affected) selected.insert(analysis.test_file);
    }

    // Built from test_files and not from the set, so the caller's order and any repeats stay, and
    // affected_count compares with total_test_files.
    std::vector<std::string> selection;
    for (const auto& t : test_files)
        if (selected.contains(t)) selection.push_back(t);
    diag.affected_count = selection.size();
    result.selection = std::move(selection);
    return result;
}

// The same selection without the diagnostics; a missing value still means all tests.
std::expected<Selection, AffectedError> filter_affected_test_files(const std::vector<std::string>& test_files,
                                                                   const std::string& rootdir,
                                                                   const std::string& base_ref,
                                                                   const std::vector<std::string>& plugins) {
    auto result = filter_affected_with_diagnostics(test_files, rootdir, base_ref, plugins);
    if (!result) return pass_error(result);
    return std::move(result->selection);
}

}  // namespace vornale::discovery::affected
