#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "collect/collection.hpp"
#include "config/config.hpp"
#include "core/console.hpp"
#include "discovery/collector.hpp"
#include "discovery/prescan_cache.hpp"
#include "discovery/target.hpp"
#include "execution/driver.hpp"
#include "pipeline/guard.hpp"

namespace vornale::pipeline {

namespace {

// A path as the user wrote it in the project: relative to the root directory when below it.
std::string relative_to_root(const std::string& path, const std::string& rootdir) {
    std::filesystem::path p(path), root(rootdir);
    std::filesystem::path rel = p.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return path;
    return rel.string();
}

}  // namespace

StepResult collect_files(Pipeline&& p) {
    if (!in_phase<phase::Empty>(p)) return std::unexpected(unreachable("collect_files called outside Empty phase"));
    const config::Config& config = p.shared.config;
    std::vector<std::string> paths = config.paths.paths;
    if (!config.paths.testpaths.empty() && paths == config.paths.testpaths) {
        // Command-line paths were checked when the command was read; the configured ones are here.
        std::vector<std::string> missing = discovery::target::missing_paths(paths);
        if (!missing.empty()) {
            std::vector<std::string> shown;
            for (const auto& m : missing) shown.push_back(relative_to_root(m, config.rootdir));
            std::string text = missing.size() == paths.size() ? discovery::target::render_no_testpaths(shown)
                                                              : discovery::target::render_missing_testpaths_warning(shown);
            console::write_err(text);
            if (missing.size() == paths.size()) return Transition(exit_code::kUsageError);
            std::erase_if(paths, [&](const std::string& path) { return std::ranges::find(missing, path) != missing.end(); });
        }
    }
    auto found = discovery::collector::collect_files_in(paths, config);
    if (!found) {
        std::string line = "error: invalid glob pattern in python_files: " + found.error().text() + "\n";
        console::write_err(line);
        return Transition(exit_code::kUsageError);
    }
    for (const auto& part : found->not_utf8) {
        std::string line = part.directory
                               ? "warning: test files under " + part.path +
                                     " are not collected: the directory's name is not valid UTF-8; rename it\n"
                               : "warning: test file " + part.path +
                                     " is not collected: its name is not valid UTF-8; rename it\n";
        console::write_err(line);
    }
    for (const auto& link : found->symlinks) {
        std::string shown = relative_to_root(link.path, config.rootdir);
        std::string line = link.directory ? "warning: " + shown +
                                                " is not searched: it is a symbolic link to a directory, and links are not "
                                                "followed\n"
                                          : "warning: test file " + shown +
                                                " is not collected: it is a symbolic link, and links are not followed\n";
        console::write_err(line);
    }
    // Without testpaths, collection bounds its fixture-home walk by the test files of the whole root
    // directory: when that is what was walked here, it is not walked again.
    if (config.paths.testpaths.empty() && paths == std::vector<std::string>{config.rootdir})
        p.shared.test_root = collect::test_root_of_files(found->test_files, config);
    p.shared.test_files = std::move(found->test_files);
    p.shared.conftests = std::move(found->conftests);
    // Workers start now, to boot while the files are scanned and collected, unless the scan is a
    // cold one (no pre-scan cache): it then parses and compiles every file on all the cores, and
    // interpreters booting beside it only slow both down. They start right after it then.
    std::error_code no_cache;
    if (std::filesystem::exists(discovery::PrescanCache::file_path(p.shared.rootdir), no_cache))
        p.shared.early_workers =
            execution::start_early_workers(p.shared.config, p.shared.test_files.size(), p.shared.python_executable);
    p.phase = phase::FilesCollected{};
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
