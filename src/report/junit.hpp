// The JUnit XML report: one suite named after the tool, one test case per result, written whole
// at the end of the run.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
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
    std::vector<JunitResult> results_;
    // The first result of each test, by node id, so that a retry finds it without a scan.
    std::unordered_map<std::string, std::size_t> first_of_;
};

// Every character XML 1.0 forbids (controls other than tab, line feed and carriage return, U+FFFE,
// U+FFFF) and every byte that is not valid UTF-8 (lone surrogates included) becomes U+FFFD.
std::string xml_safe(std::string_view text);
// The dotted module path of a node id ("tests/test_a.py::t" gives "tests.test_a").
std::string junit_classname(std::string_view node_id);
std::string render_junit(const std::vector<JunitResult>& results, double suite_seconds);

}  // namespace vornale::report
