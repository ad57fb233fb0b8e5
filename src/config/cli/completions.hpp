// Shell completion scripts generated from the command-line definition.
#pragma once

#include <string>
#include <string_view>

#include "config/cli/parser.hpp"

namespace vornale::config::cli::completions {

// The script for "bash", "elvish", "fish", "powershell" or "zsh"; empty for any other shell.
std::string generate(std::string_view shell, const parser::CommandDef& root, std::string_view bin);

}  // namespace vornale::config::cli::completions
