/*
 * Builds the reporters of a run and, for runs that end early, drives the file reporters alone.
 * Both entry points get their JSON and JUnit writers from one helper, which hands them the strict
 * violations before any test result can reach them. The normal path then gives the terminal or CI,
 * file and plugin reporters to a composite that owns them; the early path calls finish on the
 * writers itself and merges their statuses.
 */
#include "report/reporter.hpp"

#include "report/ci.hpp"
#include "report/composite.hpp"
#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/print.hpp"
#include "report/session.hpp"
#include "report/tty.hpp"

namespace vornale::report {

namespace {

struct FileReporters {
    std::unique_ptr<JsonReporter> json;
    std::unique_ptr<JunitReporter> junit;
};

// A report that was not requested stays a null pointer, which both callers test before use.
FileReporters file_reporters(const ReportFiles& files, const std::vector<StrictRecord>& violations) {
    FileReporters r;
    if (files.json) r.json = std::make_unique<JsonReporter>(*files.json, files.rootdir);
    if (files.junit) r.junit = std::make_unique<JunitReporter>(*files.junit, files.rootdir);
    for (const auto& v : violations) {
        std::optional<NodeId> id = v.node_id ? std::optional<NodeId>(NodeId(*v.node_id)) : std::nullopt;
        if (r.json) r.json->record_strict_violation(id, v.line);
        if (r.junit) r.junit->record_strict_violation(id, v.line);
    }
    return r;
}

}  // namespace

ReporterPtr make_reporter(ReporterOpts opts, bool use_terminal, const ReportFiles& files,
                          std::vector<ReporterPtr> plugin_reporters, Output& out) {
    std::vector<StrictRecord> suite;
    for (const auto& line : opts.strict_suite_lines) suite.push_back(StrictRecord{std::nullopt, line});
    FileReporters file = file_reporters(files, suite);

    // Read here because opts is moved into a reporter below.
    std::uint64_t strict_count = opts.strict_suite_lines.size();
    // Printed before the terminal reporter exists, since its constructor starts the bar's ticker.
    print_collected(opts.collected, opts.functions, opts.async_count, out);
    std::vector<ReporterPtr> children;
    if (use_terminal)
        children.push_back(std::make_unique<TtyReporter>(std::move(opts)));
    else
        children.push_back(std::make_unique<CiReporter>(std::move(opts), out));
    if (file.json) children.push_back(std::move(file.json));
    if (file.junit) children.push_back(std::move(file.junit));
    for (auto& p : plugin_reporters) children.push_back(std::move(p));
    return std::make_unique<CompositeReporter>(std::move(children), strict_count);
}

ExitCode write_report_files(const ReportFiles& files, const std::vector<StrictRecord>& violations) {
    FileReporters file = file_reporters(files, violations);
    const ReporterSession session;
    ExitCode status = exit_code::kNoOpinion;
    for (Reporter* r : {static_cast<Reporter*>(file.json.get()), static_cast<Reporter*>(file.junit.get())}) {
        if (!r) continue;
        ExitCode answer = r->finish({}, false, session);
        // kNoOpinion is 255, so a plain maximum would let it hide a real status: answers of 255
        // and 2 give 2.
        if (answer != exit_code::kNoOpinion && (status == exit_code::kNoOpinion || answer > status)) status = answer;
    }
    return status;
}

}  // namespace vornale::report
