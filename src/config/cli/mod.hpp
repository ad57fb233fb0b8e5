// The program's command line: its grammar, the records a parse yields, the resolution of an
// argument list (a bare call and an unparsable list mean `run`) and the checks between options.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/cli/command.hpp"
#include "config/cli/parser.hpp"

namespace vornale::config::cli {

inline constexpr std::string_view kProgramName = "vornale";
// Written once, in python/vornale/__init__.py; the build passes it on.
inline constexpr std::string_view kVersion = VORNALE_VERSION;

struct VornaleCli {
    bool no_use_gitignore = false;
    std::optional<Command> command;

    // The complete definition, built afresh on every call.
    static parser::CommandDef command_def();
    static std::expected<VornaleCli, parser::ParseError> try_parse_from(std::span<const std::string> argv);
    // (command, use_gitignore), or the error of the list as given.
    static std::expected<std::pair<Command, bool>, parser::ParseError> resolve(std::span<const std::string> argv);
};

// The record of a parse result, taking out exactly the values it reads.
std::expected<VornaleCli, parser::ParseError> from_matches(parser::Matches matches);

// Argument groups shared by several subcommands.
void add_filtering_args(parser::CommandDef& cmd);
void add_failed_filter_args(parser::CommandDef& cmd);
void add_verbosity_args(parser::CommandDef& cmd);
FilteringArgs take_filtering_args(parser::Matches& m);
FailedFilterArgs take_failed_filter_args(parser::Matches& m);
VerbosityArgs take_verbosity_args(parser::Matches& m);

void add_run_args(parser::CommandDef& cmd);
RunArgs take_run_args(parser::Matches& m);

// Splits positionals into path targets and node-id targets.
std::pair<std::vector<std::string>, std::vector<NodeId>> partition_positionals(const std::vector<std::string>& words);
void partition_command(Command& command);

std::optional<std::string> validate(const RunArgs& args);
std::optional<std::string> validate(const DebugArgs& args);

// Whether a node-id text holds a glob character ("*", "?" or "["), a leading "\\?\" ignored.
bool has_glob_chars(std::string_view text);

// The text the env subcommand's about and the banner use for the compiler that built us.
std::string compiler_short_name();

}  // namespace vornale::config::cli
