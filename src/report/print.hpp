// The fixed sections that frame a run's output: the collected line at the start; the strict-suite
// section, the collection errors and the summary section at the end. The summary section also
// decides the exit status of the console reporters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types/exit.hpp"
#include "core/types/outcome.hpp"
#include "report/options.hpp"
#include "report/output.hpp"
#include "report/session.hpp"

namespace vornale::report {

void print_collected(std::uint64_t collected, std::uint64_t functions, std::uint64_t async_count,
                     Output& out = stdout_output());
void print_strict_abort(const std::vector<std::string>& lines, bool color, Output& out = stdout_output());
void print_collect_errors(const std::vector<CollectError>& errors, bool color, Output& out = stdout_output());
void print_strict_suite_section(const ReporterOpts& opts, Output& out = stdout_output());
ExitCode print_summary_section(const ReporterSession& session, const ReporterOpts& opts, std::uint64_t collect_errors,
                               bool interrupted, Output& out = stdout_output());

// The exit status from the run's figures: 3 on collection errors, else 2 after an early stop, else
// 1 when anything failed, else 0.
ExitCode exit_status(const RunStats& stats, std::uint64_t collect_errors, bool interrupted);

// The character "═" n times, dimmed.
std::string rule(std::size_t n, bool color);

}  // namespace vornale::report
