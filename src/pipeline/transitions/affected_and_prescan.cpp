/*
 * Narrows the collected test files to those a git change can affect, then scans the remaining ones
 * before collection proper. Both steps need the FilesCollected phase: affected leaves that phase
 * in place and at most replaces p.shared.test_files, so it has to run before prescan, which reads
 * that list and moves the pipeline on to Prescanned. Alongside the phase data, prescan leaves
 * weights, imported packages and the early worker handle in p.shared for later steps. A query that
 * needs no session is also answered from FilesCollected.
 */
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/console.hpp"
#include "discovery/affected.hpp"
#include "execution/driver.hpp"
#include "pipeline/guard.hpp"
#include "pipeline/helpers/prescan_files.hpp"
#include "pipeline/query_driver.hpp"

namespace vornale::pipeline {

namespace {

constexpr std::string_view kAffectedTarget = "_vornale::pipeline::transitions::files_collected";

void err(const std::string& text) { console::write_err(text); }

// Shortens a path only when it lies below rootdir. With root /repo, /repo/tests/test_a.py becomes
// tests/test_a.py, while /other/test_b.py would start with ".." and is returned unchanged. The
// comparison is purely lexical, so the file need not exist and links are not resolved.
std::string display_path(const std::string& path, const std::string& rootdir) {
    std::filesystem::path p(path);
    std::filesystem::path relative = p.lexically_relative(rootdir);
    if (relative.empty() || relative.begin()->string() == "..") return path;
    return relative.string();
}

// The analyses also hold test files found not affected, so the size of the vector would overstate
// the import matches; only flagged entries count.
std::size_t import_hits(const discovery::affected::AffectedDiagnostics& d) {
    return static_cast<std::size_t>(std::count_if(d.import_analyses.begin(), d.import_analyses.end(),
                                                  [](const auto& a) { return a.is_affected; }));
}

}  // namespace

// Builds the whole report in one string and writes it with a single call. The stages are printed
// even when they have no matches, with a placeholder line in stages 3 to 5, so the numbering stays
// the same from run to run.
void render_full_diagnostics(const discovery::affected::AffectedDiagnostics& d, const std::string& rootdir) {
    std::string out;
    out += fmt::format("\nStage 1: Git Diff (base: {})\n  Changed files: {}\n", d.base_ref, d.changed_count);
    out += fmt::format("\nStage 2: Classification\n  conftest.py: {}\n", d.changed_conftests.size());
    // The list in parentheses is added only when there is one, so zero sources print as "0" and
    // not "0 ()".
    out += fmt::format("  Python source: {}{}\n", d.changed_sources.size(),
                       d.changed_sources.empty() ? std::string()
                                                 : fmt::format(" ({})", fmt::join(d.changed_sources, ", ")));
    out += fmt::format("  Non-Python (ignored): {}\n", d.ignored_count);
    out += "\nStage 3: Direct Matches\n";
    if (d.direct_matches.empty()) out += "  (none)\n";
    for (const auto& m : d.direct_matches) out += fmt::format("  ✓ {} (file itself changed)\n", display_path(m, rootdir));
    out += "\nStage 4: Conftest Impact\n";
    if (d.conftest_matches.empty()) out += "  (no conftest files changed)\n";
    for (const auto& m : d.conftest_matches) out += fmt::format("  ✓ {}\n", display_path(m, rootdir));
    out += "\nStage 5: Import Graph\n";
    if (d.import_analyses.empty()) {
        out += "  (no source files to analyze)\n";
    } else {
        // Unaffected files are only counted, to keep the list short: with 40 analyses and 3 hits,
        // three lines are followed by "... and 37 more not affected".
        std::size_t not_affected = 0;
        for (const auto& a : d.import_analyses) {
            if (!a.is_affected) {
                ++not_affected;
                continue;
            }
            out += fmt::format("  ✓ {} — via: {}\n", display_path(a.test_file, rootdir), fmt::join(a.matched_modules, ", "));
        }
        if (not_affected > 0) out += fmt::format("  ... and {} more not affected\n", not_affected);
    }
    out += fmt::format("\nSummary: {} of {} test files affected\n", d.affected_count, d.total_test_files);
    out += fmt::format("  Direct: {}, Conftest: {}, Import: {}\n", d.direct_matches.size(), d.conftest_matches.size(),
                       import_hits(d));
    err(out);
}

// Returning the pipeline with test_files untouched means "run everything", and that is the
// fallback whenever the selection cannot be trusted to be complete. Only a rejected reference or
// an empty selection ends the run here.
StepResult affected(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("affected called outside FilesCollected phase"));
    const auto& config = p.shared.config;
    if (!config.filter.affected) return Transition(std::move(p));
    const std::string& base = *config.filter.affected;
    auto result =
        discovery::affected::filter_affected_with_diagnostics(p.shared.test_files, config.rootdir, base, config.features.plugins);
    if (!result) {
        std::string text = discovery::affected::display(result.error());
        // A reference git would take as an option is the user's mistake, not a git failure.
        if (std::holds_alternative<discovery::affected::affected_error::InvalidReference>(result.error())) {
            err("error: " + text + "\n");
            return Transition(exit_code::kUsageError);
        }
        // Any other failure is not fatal: running too many tests is acceptable, silently skipping
        // some is not. The message goes both to the log and to the user.
        std::string message = fmt::format("--affected filtering failed ({}), running all tests", text);
        log::warn(kAffectedTarget, message);
        err("warning: " + message + "\n");
        return Transition(std::move(p));
    }
    const auto& d = result->diagnostics;
    // A missing selection differs from an empty one: missing means no test can be ruled out and
    // all of them run, empty means no test is affected and none runs.
    if (!result->selection) {
        if (d.unplaced.empty()) {
            log::info(kAffectedTarget, "pyproject.toml changed — running all tests");
        } else {
            log::info(kAffectedTarget, fmt::format("{} changed and any test may read it — running all tests",
                                                   d.unplaced.front()));
            if (config.verbosity != config::Verbosity::Normal) {
                err(fmt::format("affected: all {} test files selected ({} changed: no test can be ruled out) [base: {}]\n",
                                d.total_test_files, fmt::join(d.unplaced, ", "), base));
            }
        }
        return Transition(std::move(p));
    }
    auto& selection = *result->selection;
    if (selection.empty()) {
        std::string out = fmt::format("affected: 0 of {} test files selected [base: {}]\n", d.total_test_files, base);
        out += d.changed_count > 0 ? fmt::format("  ({} files changed, {} non-Python ignored)\n", d.changed_count, d.ignored_count)
                                   : std::string("  (no files changed)\n");
        err(out);
        // Nothing is left to run, so the reports are written for an empty set with the success
        // code and the pipeline stops before prescan.
        return Transition(p.shared.write_early_reports({}, exit_code::kSuccess));
    }
    if (config.verbosity != config::Verbosity::Normal) {
        err(fmt::format("affected: {} of {} test files selected (direct: {}, conftest: {}, import: {}) [base: {}]\n",
                        selection.size(), d.total_test_files, d.direct_matches.size(), d.conftest_matches.size(),
                        import_hits(d), base));
        if (config.verbosity == config::Verbosity::Full) render_full_diagnostics(d, config.rootdir);
    }
    // Replaces the list only after the summary above has read selection.size(), since the move
    // empties it.
    p.shared.test_files = std::move(selection);
    return Transition(std::move(p));
}

StepResult prescan(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("prescan called outside FilesCollected phase"));
    p.shared.prescans = discovery::PrescanCache::load(p.shared.rootdir);
    const bool in_process = std::holds_alternative<config::execution_mode::Serial>(p.shared.config.execution) ||
                            std::holds_alternative<config::execution_mode::Debug>(p.shared.config.execution);
    helpers::PrescanOutcome scanned =
        helpers::prescan_files(p.shared.test_files, p.shared.prescans, p.shared.rootdir, in_process);
    // Workers may already have been started when the files were collected; a request count of zero
    // means they were not, and only then are they started here.
    if (p.shared.early_workers.requested == 0) {
        // An automatic plan's workers are expected from what the last automatic run took, or on a
        // first run from the scan's estimate; the timing cache has been read meanwhile, beside the scan.
        std::optional<execution::ExpectedWorkers> automatic;
        if (std::holds_alternative<config::execution_mode::Auto>(p.shared.config.execution)) {
            std::uint64_t tests = 0, modules = 0;
            // Modules without items do not count as modules: three modules with 4, 0 and 2 items
            // give tests = 6 and modules = 2.
            for (const auto& module : scanned.modules) {
                tests += module.items.size();
                modules += module.items.empty() ? 0 : 1;
            }
            // Turns a time budget into source bytes, rounded up. If the constant were 50 ms per
            // megabyte, 100 ms would give 2,000,000 bytes. It reads the per-file imports by
            // reference, so it must be used before the loop below moves the paths out of them.
            const auto compiles_first = [&](double ms) {
                const auto bytes = static_cast<std::uint64_t>(std::ceil(ms / discovery::kCompileMsPerMegabyte * 1e6));
                return discovery::every_file_compiles_first(scanned.collectable_file_imports, p.shared.rootdir, bytes);
            };
            automatic = execution::expected_automatic_workers(p.shared.config, p.shared.cache.get(),
                                                              scanned.total_weight, tests, modules,
                                                              scanned.collectable_files, scanned.longest_weight,
                                                              scanned.collectable_imports, compiles_first);
            p.shared.automatic_early_at = std::chrono::steady_clock::now();
        }
        p.shared.early_workers = execution::start_early_workers(p.shared.config, p.shared.test_files.size(),
                                                                p.shared.python_executable, automatic);
        // Without an automatic plan the optional is empty and the result is false; testing it
        // first keeps the dereference valid.
        p.shared.leave_collection_to_early_workers = automatic && automatic->leave_collection;
    }
    p.shared.prescan_weight = scanned.total_weight;
    p.shared.prescan_longest = scanned.longest_weight;
    p.shared.prescan_module_weights = std::move(scanned.module_weights);
    for (auto& file : scanned.collectable_file_imports) {
        // A file whose module list is absent gets no entry at all, while a file with a list that
        // yields no packages gets an empty one, so a reader can tell the two apart.
        if (!file.modules) continue;
        std::vector<std::string> packages;
        for (const std::string& module : *file.modules) {
            // Keeps the part before the first dot, or the whole name when there is none. Imports
            // of os.path, os and json.decoder yield os and json, in the order first seen.
            std::string top = module.substr(0, module.find('.'));
            if (top == "__future__") continue;  // a directive to the compiler; its module is a table
            if (std::find(packages.begin(), packages.end(), top) == packages.end()) packages.push_back(std::move(top));
        }
        p.shared.prescan_file_packages.emplace(std::move(file.path), std::move(packages));
    }
    // The scan result gives up its modules last, because the worker estimate above still counts
    // their items.
    p.phase = phase::Prescanned{std::move(scanned.modules), std::move(scanned.module_marks)};
    return Transition(std::move(p));
}

// Passes a null session and leaves the phase as it is, so the answer comes from the shared state
// alone.
std::expected<ExitCode, InternalError> query_without_session(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("query_without_session called outside FilesCollected phase"));
    return answer_query(p.shared, nullptr);
}

}  // namespace vornale::pipeline
