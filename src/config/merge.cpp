// Command-line values laid over the loaded configuration: what was not given leaves the setting
// as loaded, except where a subcommand forces its own.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "config/cli/mod.hpp"
#include "config/cli/parser.hpp"
#include "config/mod.hpp"
#include "core/text/utf8.hpp"

namespace vornale::config {

namespace fs = std::filesystem;

// Relative paths are anchored at the root directory, not at the current one: "tests" under "/p"
// becomes "/p/tests". Links and ".." are not resolved.
std::vector<std::string> merge_paths(const std::vector<std::string>& paths, const std::string& rootdir) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).is_absolute() ? p : (fs::path(rootdir) / p).string());
    return out;
}

// Rewrites the file part of each id to its canonical path, so that different spellings of one file
// come out the same. Order and number of the ids are kept.
std::vector<NodeId> canonicalize_node_ids(const std::vector<NodeId>& ids, const std::string& rootdir) {
    std::vector<NodeId> out;
    for (const auto& id : ids) {
        std::string_view text = id.view();
        // The first "::" ends the file part; later ones belong to the rest, so "a.py::C::m" splits
        // into "a.py" and "C::m".
        std::size_t sep = text.find("::");
        if (sep == std::string_view::npos) {
            out.push_back(id);
            continue;
        }
        std::string file(text.substr(0, sep));
        std::string_view rest = text.substr(sep + 2);
        fs::path joined = fs::path(file).is_absolute() ? fs::path(file) : fs::path(rootdir) / file;
        // A pattern names no single file that could be resolved, so it is only anchored at the
        // root directory.
        if (cli::has_glob_chars(file)) {
            out.emplace_back(joined.string() + "::" + std::string(rest));
            continue;
        }
        std::error_code ec;
        fs::path canonical = fs::canonical(joined, ec);
        // When the file does not exist, or its resolved path is not valid UTF-8, the id is kept
        // exactly as the user gave it.
        if (ec || !text::is_valid(canonical.string())) {
            out.push_back(id);
            continue;
        }
        out.emplace_back(canonical.string() + "::" + std::string(rest));
    }
    return out;
}

// Being a set, the result has one entry for two tests of the same file. Ids without "::" and ids
// with a pattern are left out, as they do not name one file.
std::unordered_set<std::string> source_files(const FilterConfig& filter) {
    std::unordered_set<std::string> out;
    for (const auto& id : filter.node_ids) {
        std::string_view text = id.view();
        std::size_t sep = text.find("::");
        if (sep == std::string_view::npos || cli::has_glob_chars(text)) continue;
        out.emplace(text.substr(0, sep));
    }
    return out;
}

namespace {

// The leading directories of a glob node id's path part that hold no pattern ("." when the first
// one does); none for a literal node id or a directory that does not exist.
std::optional<std::string> glob_base(std::string_view node_id) {
    std::size_t sep = node_id.find("::");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view file = node_id.substr(0, sep);
    if (!cli::has_glob_chars(file)) return std::nullopt;
    fs::path base;
    for (const auto& part : fs::path(file)) {
        if (cli::has_glob_chars(part.string())) break;
        base /= part;
    }
    if (base.empty()) base = ".";
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return std::nullopt;
    return base.string();
}

// Shared by the run and debug commands, whose argument types both have `paths` and `node_ids`.
// When neither was given, the loaded paths stay.
template <class Args>
void merge_targets(Config& c, const Args& a) {
    if (!a.paths.empty()) {
        // Beside plain paths the walk must also reach the files a glob node id names (with globs
        // alone it covers the whole tree anyway).
        std::vector<std::string> paths = a.paths;
        // A base that is already listed is not added again: with the path "tests", the id
        // "tests/test_*.py::test_a" adds nothing. The comparison is by exact text.
        for (const auto& id : a.node_ids)
            if (auto base = glob_base(id.view()); base && std::find(paths.begin(), paths.end(), *base) == paths.end())
                paths.push_back(*base);
        c.paths.paths = merge_paths(paths, c.rootdir);
        c.filter.explicit_targets = true;
    }
    if (!a.node_ids.empty()) c.filter.node_ids = canonicalize_node_ids(a.node_ids, c.rootdir);
}

// Must run on the loaded configuration, since a bare --affected arrives as an empty text and takes
// its ref from affected_base there.
void merge_affected(Config& c, const cli::FilteringArgs& f) {
    if (!f.affected) return;
    c.filter.explicit_targets = true;
    c.filter.affected = f.affected->empty() ? c.filter.affected_base : *f.affected;
}

// An explicit level wins over counted -v flags; with neither, the loaded verbosity stays.
void merge_verbosity(Config& c, const cli::VerbosityArgs& v) {
    if (v.verbose) c.verbosity = *v.verbose;
    else if (v.verbose_count == 1) c.verbosity = Verbosity::Detailed;
    else if (v.verbose_count >= 2) c.verbosity = Verbosity::Full;
}

void merge_failed(Config& c, const cli::FailedFilterArgs& f) {
    if (f.lf) c.filter.failed = FailedMode::Only;
    else if (f.ff) c.filter.failed = FailedMode::First;
    else if (f.failed) c.filter.failed = *f.failed;
}

}  // namespace

Config merge_run_args(Config c, const cli::RunArgs& a) {
    merge_targets(c, a);
    if (a.exitfirst) c.maxfail = 1;
    // Follows exitfirst, so a positive limit overrides it: both flags with a limit of 3 stop after
    // 3 failures. A limit of 0 changes nothing.
    if (a.maxfail && *a.maxfail > 0) c.maxfail = *a.maxfail;
    if (a.serial) c.execution = execution_mode::Serial{};
    if (a.timeout) c.timeout = *a.timeout;
    if (a.doctest_modules) {
        // The shared doctest settings are const, so they are copied, changed and replaced. The
        // project's skip list survives; only the scope is forced to public.
        DoctestConfig doctest = c.doctest ? *c.doctest : DoctestConfig{};
        doctest.scope = DoctestScopePublic{};
        c.doctest = std::make_shared<const DoctestConfig>(std::move(doctest));
    }
    merge_affected(c, a.filter);
    // Assigned without a condition, so the command line alone decides on coverage; overlay does
    // not set this field either.
    c.features.cov = a.cov;
    if (a.cov_report) c.features.cov_report = *a.cov_report;
    merge_verbosity(c, a.verbosity);
    c.collection_profile = a.collection_profile;
    if (a.schedule) c.filter.schedule = *a.schedule;
    if (a.retries) c.retries = *a.retries;
    merge_failed(c, a.failed_filter);
    if (a.keep_tmp) c.keep_tmp = *a.keep_tmp;
    if (a.tb) c.tb = *a.tb;
    if (a.show_locals) c.show_locals = true;
    if (a.show_internals) c.show_internals = true;
    if (a.color) c.color = *a.color;
    if (a.durations) c.durations = *a.durations;
    if (a.strict) c.markers.strict = *a.strict;
    // Off and unset become the same state for later readers. It has to follow the line above, so
    // that "off" on the command line also cancels a loaded "abort" or "enforce".
    if (c.markers.strict == StrictMode::Off) c.markers.strict.reset();
    // Comes after the serial flag, so an explicit worker count wins when both are given.
    if (a.workers) {
        if (a.workers->is_auto()) c.execution = execution_mode::Auto{};
        else c.execution = execution_mode::Workers{a.workers->count};
    }
    return c;
}

// Unlike a normal run, this forces several settings whatever the project says: debug execution, no
// timeout and visible internals. The traceback style is Detail unless given on the command line,
// so a loaded one is ignored.
Config merge_debug_args(Config c, const cli::DebugArgs& a) {
    merge_targets(c, a);
    c.execution = execution_mode::Debug{a.always};
    c.timeout.reset();
    c.show_internals = true;
    c.tb = a.tb ? *a.tb : TbStyle::Detail;
    // Stops at the first failure by default; with `always` the loaded limit stays in force.
    if (!a.always) c.maxfail = 1;
    merge_affected(c, a.filter);
    merge_verbosity(c, a.verbosity);
    merge_failed(c, a.failed_filter);
    if (a.keep_tmp) c.keep_tmp = *a.keep_tmp;
    if (a.color) c.color = *a.color;
    if (a.show_locals) c.show_locals = true;
    return c;
}

// Only paths and color can be overridden here; the other settings pass through as loaded.
Config merge_query_args(Config c, const cli::QueryArgs& a) {
    if (!a.paths.empty()) {
        c.paths.paths = merge_paths(a.paths, c.rootdir);
        c.filter.explicit_targets = true;
    }
    if (a.color) c.color = *a.color;
    return c;
}

}  // namespace vornale::config
