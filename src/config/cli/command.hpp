// The parsed command line: the subcommand with its arguments.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vornale::config::cli {

struct RunArgs {
    std::vector<std::string> paths;
    std::optional<std::string> json;
    std::optional<std::string> junit_xml;
};
struct DebugArgs {
    std::vector<std::string> paths;
};
struct QueryArgs {
    std::vector<std::string> paths;
    std::string resource = "tests";
    std::optional<std::string> expression;
    bool tree = false;
};
struct InspectArgs {};
struct EnvArgs {};
struct CompletionsArgs {
    std::string shell;
};
struct FixturesArgs {
    std::vector<std::string> paths;
};

// Cases in this order: Run, Debug, Query, Inspect, Env, Completions, Fixtures.
using Command = std::variant<RunArgs, DebugArgs, QueryArgs, InspectArgs, EnvArgs, CompletionsArgs, FixturesArgs>;

// "Run(RunArgs { .. })"-like readable rendering naming the case.
std::string debug_render(const Command& command);

}  // namespace vornale::config::cli
