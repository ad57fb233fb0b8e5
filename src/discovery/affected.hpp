// Affected-test selection: the test files a change since a git reference can affect, chosen from
// the changed files themselves, the conftest.py files above them and their imports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/import_graph.hpp"

namespace vornale::discovery::affected {

struct ChangedFiles {
    std::vector<std::string> conftests;
    std::vector<std::string> sources;
    // Fixture homes (`__fixtures__.py`) and package files (`__init__.py`): like a conftest, they
    // reach every test below their directory (a package file is a source too).
    std::vector<std::string> homes;
    // Tracked files that are neither Python, nor a project file, nor documentation: the import
    // graph cannot tell which test reads them.
    std::vector<std::string> unplaced;
    bool config_changed = false;
};

namespace affected_error {
struct NotARepository {};
struct CommandFailed {
    std::string text;
};
// A reference git would read as an option.
struct InvalidReference {
    std::string reference;
};
}  // namespace affected_error
using AffectedError =
    std::variant<affected_error::NotARepository, affected_error::CommandFailed, affected_error::InvalidReference>;

std::string display(const AffectedError& error);

struct AffectedDiagnostics {
    std::string base_ref;
    std::vector<std::string> changed_conftests;
    std::vector<std::string> changed_sources;
    std::vector<std::string> direct_matches;
    std::vector<std::string> conftest_matches;
    std::vector<import_graph::ImportAnalysis> import_analyses;
    std::uint64_t changed_count = 0;
    std::uint64_t ignored_count = 0;
    std::uint64_t total_test_files = 0;
    std::uint64_t affected_count = 0;
    std::vector<std::string> unplaced;  // when not empty, the filter is off: every test file stays
};

// nullopt: no filtering (every test file stays); otherwise the selected files in input order.
using Selection = std::optional<std::vector<std::string>>;

struct AffectedResult {
    Selection selection;
    AffectedDiagnostics diagnostics;
};

// `plugins` are the configured plugin modules: every test sees them.
std::expected<AffectedResult, AffectedError> filter_affected_with_diagnostics(const std::vector<std::string>& test_files,
                                                                               const std::string& rootdir,
                                                                               const std::string& base_ref,
                                                                               const std::vector<std::string>& plugins = {});
std::expected<Selection, AffectedError> filter_affected_test_files(const std::vector<std::string>& test_files,
                                                                   const std::string& rootdir,
                                                                   const std::string& base_ref,
                                                                   const std::vector<std::string>& plugins = {});

// The outcome of a finished git process.
struct ProcessOutput {
    int exit_status = 0;  // exit code, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};
std::expected<void, AffectedError> check_git_output(const ProcessOutput& output);

// Newline-separated paths (a "\r" before the "\n" goes with it); empty lines dropped.
std::vector<std::string> parse_diff_output(std::string_view text);
// NUL-separated paths, as `-z` writes them; empty entries dropped.
std::vector<std::string> parse_z_output(std::string_view text);

// The changed paths sorted into kinds; the classification stops at a "pyproject.toml" (the
// project's own or a sub-project's). Documentation (`.md`, `.rst`, `.adoc`, type stubs) is ignored,
// and so are `untracked` files of other kinds (what runs leave behind); any other file is unplaced.
ChangedFiles classify(const std::vector<std::string>& lines, std::uint64_t& ignored_count,
                      const std::set<std::string>& untracked = {});

std::vector<std::string> directly_changed_tests(const std::vector<std::string>& test_files,
                                                const std::string& toplevel, const std::vector<std::string>& sources);
std::vector<std::string> conftest_affected_tests(const std::vector<std::string>& test_files,
                                                 const std::string& toplevel,
                                                 const std::vector<std::string>& conftests);

// Runs `git` with `args` in `cwd` without a shell, no standard input, both outputs captured;
// the error is the operating system's reason when it cannot be started.
std::expected<ProcessOutput, std::string> run_git(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vornale::discovery::affected
