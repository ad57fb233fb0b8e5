// The reporter for output that is not a terminal (and for every debug run): one progress character
// per test and one text per failure, all printed at the end on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/options.hpp"
#include "report/output.hpp"
#include "report/traits.hpp"

namespace vornale::report {

class CiReporter final : public Reporter, public StandardReporter {
public:
    explicit CiReporter(ReporterOpts opts, Output& out = stdout_output()) : opts_(std::move(opts)), out_(&out) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    ExitCode finish(const std::vector<CollectError>& errors, bool interrupted, const ReporterSession& session) override;
    void pre_finish() override;

    const ReporterOpts& opts() const { return opts_; }

private:
    ReporterOpts opts_;
    Output* out_;
    struct Held {
        NodeId node_id;
        std::string text;
    };
    std::vector<Held> failures_;
    std::string progress_;
};

// The one-line record of a failed, errored or timed-out test under `--tb line`: the kind word, the
// node id, the line and the message, then the worker's context line (trimmed) when there is one.
// Absent for every other outcome.
std::optional<std::string> line_record(const TestItem& item, const TestOutcome& outcome,
                                       std::string_view context_line);

// The character a test's outcome adds to the progress line.
std::string_view progress_char(const TestOutcome& outcome);

}  // namespace vornale::report
