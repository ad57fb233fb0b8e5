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

// The report files a run writes, and the root directory their names are made relative to.
struct ReportFiles {
    std::optional<std::string> json;
    std::optional<std::string> junit;
    std::string rootdir;

    bool any() const { return json || junit; }
};

// A strict-mode violation as the report files list it: its node id when it has one, and its line.
struct StrictRecord {
    std::optional<std::string> node_id;
    std::string line;
};

// The strict-suite lines of the options become failed records of the file reports.
ReporterPtr make_reporter(ReporterOpts opts, bool use_terminal, const ReportFiles& files,
                          std::vector<ReporterPtr> plugin_reporters, Output& out = stdout_output());

// The report files of a run that ends before any test runs (a strict abort, nothing selected):
// each requested file is written, holding one failed record per violation and nothing else.
// Answers the largest status of the writers, 255 when every file was written.
ExitCode write_report_files(const ReportFiles& files, const std::vector<StrictRecord>& violations);

}  // namespace vornale::report
