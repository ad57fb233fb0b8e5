// Assembles the one reporter a run reports through: the terminal or CI reporter, the file reports
// the command line asked for and the plugin reporters; prints the collected line that opens the
// run's output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/options.hpp"
#include "report/output.hpp"
#include "report/traits.hpp"

namespace vornale::report {

ReporterPtr make_reporter(ReporterOpts opts, bool use_terminal, const std::optional<std::string>& json_path,
                          const std::optional<std::string>& junit_path, std::vector<ReporterPtr> plugin_reporters,
                          Output& out = stdout_output());

}  // namespace vornale::report
