/*
 * Turns a pipeline in the Empty phase into one that holds the run's test files and conftests. An
 * invalid glob pattern ends the run here with the usage-error status, while a file or directory
 * whose name is not valid UTF-8 only gets a warning on stderr and the run goes on. The early
 * workers are started last, just before the phase becomes FilesCollected.
 */
#include <cstdio>
#include <string>

#include "discovery/collector.hpp"
#include "execution/driver.hpp"
#include "pipeline/guard.hpp"

namespace vornale::pipeline {

StepResult collect_files(Pipeline&& p) {
    if (!in_phase<phase::Empty>(p)) return std::unexpected(unreachable("collect_files called outside Empty phase"));
    auto found = discovery::collector::collect_files_in(p.shared.config.paths.paths, p.shared.config);
    if (!found) {
        std::string line = "error: invalid glob pattern in python_files: " + found.error().text() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return Transition(exit_code::kUsageError);
    }
    for (const auto& part : found->not_utf8) {
        std::string line = part.directory
                               ? "warning: test files under " + part.path +
                                     " are not collected: the directory's name is not valid UTF-8; rename it\n"
                               : "warning: test file " + part.path +
                                     " is not collected: its name is not valid UTF-8; rename it\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::fflush(stderr);
    p.shared.test_files = std::move(found->test_files);
    p.shared.conftests = std::move(found->conftests);
    // Comes after test_files has been filled, because the number of files found is passed on here.
    p.shared.early_workers =
        execution::start_early_workers(p.shared.config, p.shared.test_files.size(), p.shared.python_executable);
    p.phase = phase::FilesCollected{};
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
