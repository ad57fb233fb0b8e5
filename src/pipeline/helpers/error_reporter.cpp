// The reporters and report files of a run that ends early.
#include <optional>
#include <string>
#include <variant>

#include "pipeline/mod.hpp"
#include "report/reporter.hpp"

namespace vornale::pipeline {

report::ReportFiles PipelineShared::report_files() const {
    report::ReportFiles files;
    files.rootdir = config.rootdir;
    // Only `run` writes report files; a debugging session never leaves any behind.
    if (const auto* run = std::get_if<config::cli::RunArgs>(&command)) {
        files.json = run->json;
        files.junit = run->junit_xml;
    }
    return files;
}

ExitCode PipelineShared::write_early_reports(const std::vector<report::StrictRecord>& violations,
                                             ExitCode status) const {
    report::ReportFiles files = report_files();
    if (!files.any()) return status;
    ExitCode written = report::write_report_files(files, violations);
    if (written != exit_code::kNoOpinion && written > status) return written;
    return status;
}

report::ReporterPtr PipelineShared::make_error_reporter(std::uint64_t collected) const {
    report::ReporterOpts opts = reporter_opts;
    opts.collected = collected;
    opts.verbose = config::Verbosity::Normal;
    return report::make_reporter(std::move(opts), use_tty, report_files(), {});
}

}  // namespace vornale::pipeline
