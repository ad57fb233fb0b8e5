// Test-file discovery: from the paths to collect to the test files and the conftest.py files,
// without opening any file.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/glob.hpp"

namespace vornale::config {
struct Config;
}

namespace vornale::discovery::collector {

// A directory or file whose name is not valid UTF-8: the files below it cannot be collected, and the
// user is told so rather than left with a silently smaller run.
struct NotUtf8 {
    std::string path;  // up to the offending component, its invalid bytes written as \xNN
    bool directory = false;
};

// A symbolic link met by a directory walk that may lead to tests: links are not followed, so the
// user is told what the run leaves out.
struct Symlink {
    std::string path;
    bool directory = false;  // a link to a directory; otherwise a link whose name is a test file's
};

struct CollectedFiles {
    std::vector<std::string> test_files;  // sorted by path, each once
    std::vector<std::string> conftests;   // sorted by depth, then by path
    std::vector<NotUtf8> not_utf8;        // in walk order, each once
    std::vector<Symlink> symlinks;        // in walk order, each once
};

// Paths compare component by component, each component byte-wise: x/a/b.py < x/a.b/c.py.
int compare_paths(std::string_view a, std::string_view b);
bool path_less(std::string_view a, std::string_view b);
bool same_path(std::string_view a, std::string_view b);
// Number of components; the root of an absolute path counts as one.
std::size_t path_depth(std::string_view p);

std::expected<CollectedFiles, glob::GlobError> collect_files_in(const std::vector<std::string>& paths,
                                                               const config::Config& config);

// Appends the test files under (or at) `path` and adds the conftest files that apply to it. A folder
// yields the files whose names match `globs`; a file named itself is taken when it matches or is
// any Python source but a fixture home (`conftest.py`, `__fixtures__.py`).
void collect_from(const std::string& path, const config::Config& config, const glob::GlobSet& globs,
                  std::vector<std::string>& test_files, std::set<std::string>& conftests,
                  std::vector<NotUtf8>& not_utf8, std::vector<Symlink>* symlinks = nullptr);

std::expected<glob::GlobSet, glob::GlobError> build_glob_set(const std::vector<std::string>& patterns);

// The canonical path when it can be made (and is UTF-8), else the path unchanged.
std::string normalize_path(const std::string& path);

// The conftest files whose directory is an ancestor of at least one module file.
std::vector<std::string> conftests_for_modules(const std::vector<std::string>& conftests,
                                               const std::vector<std::string>& modules);

// Every `.py` file under the paths, sorted by path.
std::expected<std::vector<std::string>, glob::GlobError> collect_doctest_files_in(const std::vector<std::string>& paths,
                                                                                 const config::Config& config);

}  // namespace vornale::discovery::collector
