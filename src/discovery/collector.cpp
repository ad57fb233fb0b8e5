#include "discovery/collector.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/pass_error.hpp"
#include "core/text/utf8.hpp"
#include "discovery/walker.hpp"

namespace vornale::discovery::collector {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "_vornale::collector";

// Splits into components: the root "/" first for an absolute path, then the names; empty
// components and "." after the first are dropped.
template <class F>
void for_each_component(std::string_view p, F&& f) {
    std::size_t i = 0;
    bool first = true;
    if (!p.empty() && p[0] == '/') {
        f(std::string_view("/"));
        first = false;
        while (i < p.size() && p[i] == '/') ++i;
    }
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!(c == "." && !first)) f(c);
        first = false;
        i = j;
        while (i < p.size() && p[i] == '/') ++i;
    }
}

std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    for_each_component(p, [&](std::string_view c) { out.push_back(c); });
    return out;
}

// What a user is told to rename: the path up to its first component that is not valid UTF-8, with
// the offending bytes written as \xNN.
NotUtf8 not_utf8_part(const fs::path& path) {
    fs::path prefix;
    bool last = true;
    for (auto it = path.begin(); it != path.end(); ++it) {
        prefix /= *it;
        if (!text::is_valid(it->string())) {
            last = std::next(it) == path.end();
            break;
        }
    }
    std::string text = text::replace_invalid(prefix.string(), [](unsigned char c) { return fmt::format("\\x{:02x}", c); });
    return {std::move(text), !last};
}

void note_not_utf8(const fs::path& path, std::vector<NotUtf8>& not_utf8) {
    NotUtf8 part = not_utf8_part(path);
    if (std::ranges::find(not_utf8, part.path, &NotUtf8::path) == not_utf8.end()) not_utf8.push_back(std::move(part));
}

// The path in quoted debug form, bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x80 || c < 0x20) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool exists_following_links(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool is_regular_following_links(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const fs::path& dir, const char* name) { return (dir / name).string(); }

// Adds the conftest.py of each directory from `start` up to the root directory (inclusive), or
// to the top of the path when the root is not among its ancestors.
void climb(fs::path dir, const std::string& rootdir, std::set<std::string>& conftests) {
    for (;;) {
        std::string candidate = join(dir, "conftest.py");
        if (exists_following_links(candidate)) conftests.insert(normalize_path(candidate));
        if (same_path(dir.string(), rootdir)) break;
        fs::path parent = dir.parent_path();
        if (parent == dir || dir.empty()) break;
        dir = parent;
    }
}

void sort_by_depth(std::vector<std::string>& files) {
    std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        std::size_t da = path_depth(a), db = path_depth(b);
        return da != db ? da < db : path_less(a, b);
    });
}

void sort_unique(std::vector<std::string>& files) {
    std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
    files.erase(std::unique(files.begin(), files.end(), [](const std::string& a, const std::string& b) { return same_path(a, b); }),
                files.end());
}

}  // namespace

int compare_paths(std::string_view a, std::string_view b) {
    auto ca = components(a), cb = components(b);
    for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i) {
        int c = ca[i].compare(cb[i]);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return ca.size() == cb.size() ? 0 : ca.size() < cb.size() ? -1 : 1;
}

bool path_less(std::string_view a, std::string_view b) { return compare_paths(a, b) < 0; }
bool same_path(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

std::size_t path_depth(std::string_view p) {
    std::size_t n = 0;
    for_each_component(p, [&](std::string_view) { ++n; });
    return n;
}

std::string normalize_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out(resolved);
    std::free(resolved);
    return text::is_valid(out) ? out : path;
}

namespace {

// The resolved path of a regular file met by the walker: its directory resolved once per directory.
// The walker descends only into real directories and reports only regular files as files, so no
// component below a resolved directory is a link, and the file's own name resolves to itself.
class FileResolver {
public:
    std::string resolve(const fs::path& entry) {
        std::string dir = entry.parent_path().string();
        auto [it, fresh] = real_dirs_.try_emplace(dir);
        if (fresh) {
            char* resolved = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
            if (resolved != nullptr) {
                it->second = resolved;
                std::free(resolved);
            }
        }
        if (it->second.empty()) return normalize_path(entry.string());
        std::string out = it->second;
        if (out.back() != '/') out += '/';
        out += entry.filename().string();
        return text::is_valid(out) ? out : entry.string();
    }

private:
    std::unordered_map<std::string, std::string> real_dirs_;
};

}  // namespace

std::expected<glob::GlobSet, glob::GlobError> build_glob_set(const std::vector<std::string>& patterns) {
    return glob::GlobSet::build(patterns);
}

void collect_from(const std::string& path, const config::Config& config, const glob::GlobSet& globs,
                  std::vector<std::string>& test_files, std::set<std::string>& conftests,
                  std::vector<NotUtf8>& not_utf8, std::vector<Symlink>* symlinks) {
    // A path holding a NUL names no file (the system would see only the text before it): it
    // contributes nothing, as a missing path does.
    if (path.find('\0') != std::string::npos) return;
    if (is_regular_following_links(path)) {
        // A file named outright is the user's choice: any Python source is collected whatever its
        // name (only a folder's files are chosen by the patterns), but for the fixture homes, which
        // hold fixtures rather than tests. Never the walker's rules either.
        fs::path p(path);
        const std::string name = text::lossy(p.filename().string());
        const bool home = name == "conftest.py" || name == "__fixtures__.py";
        if (globs.matches(name) || (name.ends_with(".py") && !home)) test_files.push_back(normalize_path(path));
        climb(p.parent_path(), config.rootdir, conftests);
        return;
    }
    // Directories find the conftest files between the root directory and themselves too.
    fs::path dir(path);
    if (exists_following_links(path) && !same_path(path, config.rootdir)) {
        fs::path normal = dir.lexically_normal();
        if (normal.filename().empty()) normal = normal.parent_path();  // "tests/" names "tests"
        if (normal != normal.parent_path()) climb(normal.parent_path(), config.rootdir, conftests);
    }
    FileResolver files;
    walker::WalkOptions options;
    options.use_gitignore = config.paths.use_gitignore;
    options.prune_names = config.paths.norecursedirs;
    walker::walk(dir, options, [&](const fs::path& entry, walker::EntryKind kind) {
        if (kind == walker::EntryKind::Dir) {
            std::string candidate = join(entry, "conftest.py");
            if (!exists_following_links(candidate)) return;
            if (!text::is_valid(candidate)) {
                log::warn(kTarget, "skipping non-UTF-8 conftest path", {{"path", debug_quoted(candidate)}});
                note_not_utf8(candidate, not_utf8);
                return;
            }
            conftests.insert(normalize_path(candidate));
        } else if (kind == walker::EntryKind::File) {
            if (!globs.matches(text::lossy(entry.filename().string()))) return;
            std::string text = entry.string();
            if (!text::is_valid(text)) {
                log::warn(kTarget, "skipping non-UTF-8 test file path", {{"path", debug_quoted(text)}});
                note_not_utf8(entry, not_utf8);
                return;
            }
            test_files.push_back(files.resolve(entry));
        } else if (kind == walker::EntryKind::Link && symlinks != nullptr) {
            std::string text = entry.string();
            struct stat st;
            bool directory = ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            std::string name = entry.filename().string();
            if (directory) {
                // A link to a folder the walk would not search anyway is not worth a word.
                if (std::ranges::find(options.prune_names, name) != options.prune_names.end() || name == ".tox" ||
                    name == ".nox" || exists_following_links(join(entry, "pyvenv.cfg")))
                    return;
            } else if (!globs.matches(text::lossy(name))) {
                return;
            }
            std::string shown = text::replace_invalid(text, [](unsigned char c) { return fmt::format("\\x{:02x}", c); });
            if (std::ranges::find(*symlinks, shown, &Symlink::path) == symlinks->end())
                symlinks->push_back({std::move(shown), directory});
        }
    });
}

std::expected<CollectedFiles, glob::GlobError> collect_files_in(const std::vector<std::string>& paths,
                                                               const config::Config& config) {
    auto globs = build_glob_set(config.paths.python_files);
    if (!globs) return pass_error(globs);
    CollectedFiles out;
    std::set<std::string> conftests;
    std::string root_conftest = join(config.rootdir, "conftest.py");
    if (exists_following_links(root_conftest)) conftests.insert(normalize_path(root_conftest));
    for (const std::string& p : paths)
        collect_from(p, config, *globs, out.test_files, conftests, out.not_utf8, &out.symlinks);
    sort_unique(out.test_files);
    out.conftests.assign(conftests.begin(), conftests.end());
    sort_by_depth(out.conftests);
    return out;
}

std::vector<std::string> conftests_for_modules(const std::vector<std::string>& conftests,
                                               const std::vector<std::string>& modules) {
    if (modules.empty()) return {};
    // Directories keyed by their components, so that equal paths meet whatever their spelling.
    auto key = [](std::string_view p) {
        std::string k;
        for_each_component(p, [&](std::string_view c) {
            k += c;
            k += '\0';
        });
        return k;
    };
    std::set<std::string> ancestors;
    for (const std::string& m : modules) {
        auto parts = components(m);
        std::string k;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            k += parts[i];
            k += '\0';
            ancestors.insert(k);
        }
        if (m.empty() || m[0] != '/') ancestors.insert(std::string());  // the current directory
    }
    std::vector<std::string> out;
    for (const std::string& c : conftests)
        if (ancestors.contains(key(fs::path(c).parent_path().string()))) out.push_back(c);
    sort_by_depth(out);
    return out;
}

std::expected<std::vector<std::string>, glob::GlobError> collect_doctest_files_in(const std::vector<std::string>& paths,
                                                                                 const config::Config& config) {
    auto globs = build_glob_set({"*.py"});
    if (!globs) return pass_error(globs);
    std::vector<std::string> files;
    std::set<std::string> ignored;
    std::vector<NotUtf8> unnamed;  // told once, by test-file collection
    for (const std::string& p : paths) collect_from(p, config, *globs, files, ignored, unnamed);
    sort_unique(files);
    return files;
}

}  // namespace vornale::discovery::collector
