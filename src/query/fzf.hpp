// The interactive picker: the entries' names handed to `fzf`, with the detail card as preview.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli/command.hpp"
#include "config/config.hpp"
#include "query/resource.hpp"
#include "query/session_reads.hpp"

namespace vornale::query::fzf {

// How the picker's own commands (preview, run, debug, tree) start vornale again: `program` is shell
// text for the very interpreter and package that run now, `scope` the query's paths and expression,
// already quoted, so that a preview looks at the same entries the picker lists.
struct PickerCommand {
    std::string program = "vornale";
    std::string scope;
};
PickerCommand picker_command(const config::cli::QueryArgs& args, std::string_view python_executable);

// The arguments after the program name, one element per argument.
std::vector<std::string> fzf_arguments(ResourceKind resource, const PickerCommand& command = {});

// Compiles the expression first (before any Python call), collects and filters the entries, then
// runs `fzf` on their names and waits for it. Whatever `fzf` returns (a cancelled picker too) is
// success; the error texts are printed by the caller as "error: {}".
// `python_executable` is the running interpreter (sys.executable): the picker's own commands use it.
std::expected<void, std::string> run_fzf(const config::cli::QueryArgs& args, const std::vector<std::string>& test_files,
                                         const SessionReads* session, const config::Config& config,
                                         std::string_view python_executable = {});

// Starts `program` (looked up on PATH) with `arguments`, its standard input fed `input` and then
// closed, standard output and error inherited, and waits for it. Errors: "not found" when the
// program does not exist, otherwise the start or wait failure's text with its stage.
struct SpawnError {
    enum class Stage { NotFound, Start, Wait } stage;
    std::string text;
};
std::expected<int, SpawnError> run_with_input(const std::string& program, const std::vector<std::string>& arguments,
                                               const std::string& input);

}  // namespace vornale::query::fzf
