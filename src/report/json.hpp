// The JSON report in the CTRF layout, written whole at the end of the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/traits.hpp"

namespace vornale::report {

struct CtrfTest {
    std::string name;
    std::string status;  // "passed", "failed" or "skipped"
    double duration = 0;
    std::optional<std::string> message;
    bool flaky = false;  // passed on retry after the failure it replaces
};

class JsonReporter final : public Reporter {
public:
    explicit JsonReporter(std::string path, std::vector<CtrfTest> tests = {})
        : path_(std::move(path)), tests_(std::move(tests)) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const execution::ParallelContext* context,
                        DurationMs duration) override;
    // 255 once written; 4 (after an error line on standard error) when the file cannot be written.
    ExitCode finish(const std::vector<CollectError>& errors, bool interrupted, const ReporterSession& session) override;

private:
    std::string path_;
    std::vector<CtrfTest> tests_;
};

// The document for the given records (sorted here), as written to the file.
std::string render_ctrf(std::vector<CtrfTest> tests);

}  // namespace vornale::report
