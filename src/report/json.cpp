#include "report/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "report/write_file.hpp"

namespace vornale::report {

namespace {

CtrfTest record_for(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
    CtrfTest t{item.node_id.to_owned(), "passed", duration, std::nullopt};
    auto message = [&](std::string text) {
        if (!text.empty()) t.message = std::move(text);
    };
    switch (outcome.kind()) {
        case OutcomeKind::Passed: break;
        case OutcomeKind::Failed:
        case OutcomeKind::Error:
            t.status = "failed";
            message(outcome.diagnostic()->message);
            break;
        case OutcomeKind::Skipped:
            t.status = "skipped";
            message(std::get<outcome::Skipped>(outcome.value).reason);
            break;
        case OutcomeKind::Warned: message(std::get<outcome::Warned>(outcome.value).message); break;
        case OutcomeKind::XFailed:
            t.status = "skipped";
            message(std::get<outcome::XFailed>(outcome.value).reason);
            break;
        case OutcomeKind::XPassed:
            if (std::get<outcome::XPassed>(outcome.value).strict) t.status = "failed";
            break;
        case OutcomeKind::Timeout:
            t.status = "failed";
            message(std::get<outcome::Timeout>(outcome.value).message);
            break;
        case OutcomeKind::Flaky:
            message(std::get<outcome::Flaky>(outcome.value).message);
            t.flaky = true;
            break;
        case OutcomeKind::Unknown: break;
    }
    return t;
}

}  // namespace

void JsonReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const execution::ParallelContext*,
                                  DurationMs duration) {
    CtrfTest record = record_for(item, outcome, duration);
    if (record.flaky) {
        // One record per test: the retry's result takes the place of the first attempt's.
        for (auto& t : tests_) {
            if (t.name == record.name) {
                t = std::move(record);
                return;
            }
        }
    }
    tests_.push_back(std::move(record));
}

std::string render_ctrf(std::vector<CtrfTest> tests) {
    std::uint64_t passed = 0, failed = 0, skipped = 0;
    for (const auto& t : tests) {
        passed += t.status == "passed";
        failed += t.status == "failed";
        skipped += t.status == "skipped";
    }
    std::stable_sort(tests.begin(), tests.end(), [](const CtrfTest& a, const CtrfTest& b) { return a.name < b.name; });
    using json = nlohmann::ordered_json;
    json list = json::array();
    for (const auto& t : tests) {
        json entry = json::object();
        entry["name"] = t.name;
        entry["status"] = t.status;
        entry["duration"] = std::isfinite(t.duration) ? json(t.duration) : json(nullptr);
        if (t.message) entry["message"] = *t.message;
        if (t.flaky) entry["flaky"] = true;
        list.push_back(std::move(entry));
    }
    json doc = json::object();
    json results = json::object();
    results["tool"] = json::object({{"name", "vornale"}});
    json summary = json::object();
    summary["tests"] = tests.size();
    summary["passed"] = passed;
    summary["failed"] = failed;
    summary["skipped"] = skipped;
    summary["other"] = 0;
    results["summary"] = std::move(summary);
    results["tests"] = std::move(list);
    doc["results"] = std::move(results);
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

ExitCode JsonReporter::finish(const std::vector<CollectError>& errors, bool, const ReporterSession&) {
    for (const auto& e : errors) {
        const std::string* path = e.path();
        tests_.push_back(CtrfTest{path ? *path : std::string("<collection>"), "failed", 0.0, e.text()});
    }
    auto written = write_whole_file(path_, render_ctrf(tests_));
    if (!written) {
        std::string line = fmt::format("error: failed to write JSON report to {}: {}\n", path_, written.error());
        console::write_err(line);
        return exit_code::kUsageError;
    }
    return exit_code::kNoOpinion;
}

}  // namespace vornale::report
