// The JUnit XML report: one suite named after the tool, one test case per result, written whole
// at the end of the run.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report/traits.hpp"

namespace vornale::report {

enum class JunitKind { Passed, Failure, Error, Skipped };

struct JunitResult {
    std::string classname;
    std::string name;
    double time = 0;  // seconds
    std::string message;
    JunitKind kind = JunitKind::Passed;
    // For a failure or an error: what went wrong, as an exception type name ("AssertionError",
    // "ValueError", "Timeout"...), and the whole failure text (the frames, then the message). An empty
    // text stands for the message.
    std::string type;
    std::string text;
    bool flaky = false;  // passed on retry; the message says which attempt
    std::string node_id;
};

class JunitReporter final : public Reporter {
public:
    // Paths below `rootdir` are written relative to it.
    explicit JunitReporter(std::string path, std::string rootdir = {})
        : path_(std::move(path)), rootdir_(std::move(rootdir)), start_(std::chrono::steady_clock::now()) {}

    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    ExitCode finish(const std::vector<CollectError>& errors, bool interrupted, const ReporterSession& session) override;
    void record_strict_violation(const std::optional<NodeId>& node_id, std::string message);

    const std::vector<JunitResult>& results() const { return results_; }

private:
    std::string path_;
    std::string rootdir_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::system_clock::time_point started_at_ = std::chrono::system_clock::now();
    std::vector<JunitResult> results_;
    // The first result of each test, by node id, so that a retry finds it without a scan.
    std::unordered_map<std::string, std::size_t> first_of_;
};

// Every character XML 1.0 forbids (controls other than tab, line feed and carriage return, U+FFFE,
// U+FFFF) and every byte that is not valid UTF-8 (lone surrogates included) becomes U+FFFD.
std::string xml_safe(std::string_view text);
// The class name and the name of a test case, as CI systems group them: the dotted module path with
// the test's classes ("tests/test_a.py::TestA::test_m[1]" gives "tests.test_a.TestA" and "test_m[1]").
// A node id without "::" gives an empty class name and the whole id as the name.
std::pair<std::string, std::string> junit_names(std::string_view node_id);
// The dotted module path of a node id ("tests/test_a.py::t" gives "tests.test_a").
std::string junit_classname(std::string_view node_id);
// The exception type a failure message starts with ("ValueError: x" gives "ValueError"), or `fallback`.
std::string junit_failure_type(std::string_view message, std::string_view fallback);

// What the suite element says of the run besides its totals.
struct JunitSuite {
    double seconds = 0;
    std::string timestamp;  // ISO 8601, when the run started
    std::string hostname;
};
std::string render_junit(const std::vector<JunitResult>& results, const JunitSuite& suite);
// The start of a run as the suite's timestamp: UTC, to the millisecond ("2026-01-02T03:04:05.678+00:00").
std::string junit_timestamp(std::chrono::system_clock::time_point when);

}  // namespace vornale::report
