// The JSON report in the CTRF layout, written whole at the end of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/traits.hpp"

namespace vornale::report {

struct CtrfTest {
    std::string name;
    std::string status;  // "passed", "failed" or "skipped"
    double duration = 0;
    std::optional<std::string> message{};
    // For a failure or an error: the whole failure text (where, frame by frame, then the message), as
    // the JUnit file carries it.
    std::optional<std::string> trace{};
    bool flaky = false;  // passed on retry after the failure it replaces
    std::optional<std::string> raw_status{};  // the outcome kind, when the record comes from a test
    std::optional<std::string> file_path{};
    std::optional<std::uint64_t> line{};
    std::optional<std::uint64_t> retries{};
};

// Milliseconds since the Unix epoch.
std::int64_t epoch_ms_now();

class JsonReporter final : public Reporter {
public:
    // Paths below `rootdir` are written relative to it.
    explicit JsonReporter(std::string path, std::string rootdir = {})
        : path_(std::move(path)), rootdir_(std::move(rootdir)), start_ms_(epoch_ms_now()) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    // 255 once written; 4 (after an error line on standard error) when the file cannot be written.
    ExitCode finish(const std::vector<CollectError>& errors, bool interrupted, const ReporterSession& session) override;
    void record_retries(const TestItem& item, std::uint64_t attempts) override;
    // A failed record for a strict-mode violation: its node id, or "<strict>" without one.
    void record_strict_violation(const std::optional<NodeId>& node_id, std::string message);

private:
    void add(CtrfTest record);

    std::string path_;
    std::string rootdir_;
    std::int64_t start_ms_;
    std::vector<CtrfTest> tests_;
    // Where the records of each name are: the first and the last (a test's record and those of its
    // strict violations share a name), chained through `next_same_`, so that a retry finds its test
    // without a scan of every record.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> by_name_;
    std::vector<std::size_t> next_same_;
};

// The run's start and stop as milliseconds since the Unix epoch.
struct CtrfSpan {
    std::int64_t start = 0;
    std::int64_t stop = 0;
};

// The document for the given records (sorted here), as written to the file.
std::string render_ctrf(std::vector<CtrfTest> tests, CtrfSpan span = {});

}  // namespace vornale::report
