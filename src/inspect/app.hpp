// The full-screen inspector of the suite's tests, fixtures, marks, plugins and conftest files.
#pragma once

#include <expected>
#include <string>

#include "config/cli/command.hpp"
#include "config/config.hpp"

namespace vornale::inspect {

// Runs until the user quits. Called with the interpreter lock released.
std::expected<void, std::string> run(const config::cli::InspectArgs& args, const config::Config& config);

}  // namespace vornale::inspect
