// The reporter for a run that ends early with collection errors.
#include <optional>
#include <string>
#include <variant>

#include "core/pipeline/mod.hpp"
#include "report/reporter.hpp"

namespace vornale::pipeline {

namespace {

struct ReportPaths {
    std::optional<std::string> json;
    std::optional<std::string> junit;
};

// The report paths of a run or debug command line; other commands write no reports.
ReportPaths report_paths(const config::cli::Command& command) {
    return std::visit(
        [](const auto& args) {
            ReportPaths paths;
            if constexpr (requires { args.json; }) paths.json = args.json;
            if constexpr (requires { args.junit_xml; }) paths.junit = args.junit_xml;
            return paths;
        },
        command);
}

}  // namespace

report::ReporterPtr PipelineShared::make_error_reporter(std::uint64_t collected) const {
    report::ReporterOpts opts = reporter_opts;
    opts.collected = collected;
    opts.verbose = config::Verbosity::Normal;
    ReportPaths paths = report_paths(command);
    return report::make_reporter(std::move(opts), use_tty, paths.json, paths.junit, {});
}

}  // namespace vornale::pipeline
