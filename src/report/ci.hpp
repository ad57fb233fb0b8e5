// The reporter for output that is not a terminal (and for every debug run): one progress character
// per test and one text per failure, all printed at the end on standard output.
#pragma once

#include <string>
#include <vector>

#include "report/options.hpp"
#include "report/output.hpp"
#include "report/traits.hpp"

namespace vornale::report {

class CiReporter final : public Reporter, public StandardReporter {
public:
    explicit CiReporter(ReporterOpts opts, Output& out = stdout_output()) : opts_(std::move(opts)), out_(&out) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const execution::ParallelContext* context,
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

// The character a test's outcome adds to the progress line.
std::string_view progress_char(const TestOutcome& outcome);

}  // namespace vornale::report
