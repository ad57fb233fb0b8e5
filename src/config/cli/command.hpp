// The parsed command line: the subcommand with its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/enums.hpp"
#include "core/types/node_id.hpp"

namespace vornale::config::cli {

// Plain data for a parsed command line: one struct per subcommand, held in the Command variant,
// with the filter and verbosity groups embedded by value where a subcommand takes them. An empty
// optional means the option was not given, which keeps a default apart from an explicit choice;
// the bool fields have no such third state.
struct FilteringArgs {
    std::optional<std::string> expression;
    std::optional<std::string> affected;  // "" when given bare
};

// The fields are kept side by side; nothing in this struct settles which one wins when several are
// set.
struct FailedFilterArgs {
    std::optional<FailedMode> failed;
    bool lf = false;
    bool ff = false;
};

// The count is eight bits wide, so it holds at most 255.
struct VerbosityArgs {
    std::uint8_t verbose_count = 0;
    std::optional<Verbosity> verbose;
};

// Field order shows in debug_render, so inserting or moving a member changes that text.
struct RunArgs {
    std::vector<std::string> paths;
    std::vector<NodeId> node_ids;
    FilteringArgs filter;
    FailedFilterArgs failed_filter;
    VerbosityArgs verbosity;
    bool exitfirst = false;
    std::optional<std::uint64_t> maxfail;
    bool serial = false;
    bool doctest_modules = false;
    std::optional<WorkerCount> workers;
    std::optional<ScheduleStrategy> schedule;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint64_t> retries;
    std::optional<StrictMode> strict;
    bool quiet = false;
    std::optional<TbStyle> tb;
    bool show_locals = false;
    bool show_internals = false;
    bool tips = false;
    bool warnings = false;
    std::optional<ColorMode> color;
    std::optional<std::uint64_t> durations;
    bool collection_profile = false;
    std::optional<KeepTmpMode> keep_tmp;
    std::optional<std::string> json;
    std::optional<std::string> junit_xml;
    bool cov = false;
    std::optional<CovReportFormat> cov_report;
};

// Repeats members of RunArgs instead of sharing a base, so an option meant for both must be added
// to both.
struct DebugArgs {
    std::vector<std::string> paths;
    std::vector<NodeId> node_ids;
    bool always = false;
    FilteringArgs filter;
    FailedFilterArgs failed_filter;
    VerbosityArgs verbosity;
    bool quiet = false;
    std::optional<TbStyle> tb;
    bool show_locals = false;
    std::optional<KeepTmpMode> keep_tmp;
    std::optional<ColorMode> color;
};

struct QueryArgs {
    std::vector<std::string> paths;
    // A plain string, so the type itself does not limit it to these words.
    std::string resource = "tests";  // "tests", "fixtures", "marks" or "plugins"
    std::optional<std::string> expression;
    bool fzf = false;
    std::optional<std::string> detail;
    bool jsonl = false;
    bool count = false;
    bool tree = false;
    std::optional<ColorMode> color;
};

struct InspectArgs {
    std::optional<std::string> name;
    FilteringArgs filter;
    FailedFilterArgs failed_filter;
};
// Empty, yet a type of its own, so that the variant can tell this subcommand apart.
struct EnvArgs {};
struct CompletionsArgs {
    std::string shell;  // "bash", "elvish", "fish", "powershell" or "zsh"
};
struct FixturesArgs {
    std::vector<std::string> paths;
};

// Cases in this order: Run, Debug, Query, Inspect, Env, Completions, Fixtures.
using Command = std::variant<RunArgs, DebugArgs, QueryArgs, InspectArgs, EnvArgs, CompletionsArgs, FixturesArgs>;

// A readable rendering naming the case and every field in declared order, e.g.
// "Run(RunArgs { paths: [], node_ids: [], ... })".
std::string debug_render(const Command& command);

}  // namespace vornale::config::cli
