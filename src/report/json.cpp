/*
 * Collects one record per finished test and writes them as a single CTRF JSON document at the end.
 * test_completed turns an outcome into a record through record_for and stores it with add, which
 * also links records of the same name so that record_retries can reach them all. finish appends
 * the collection errors, has render_ctrf build the text and writes the file. Names pass through
 * portable_node_id on storing and on lookup alike, which the matching by name depends on.
 */
#include "report/json.hpp"

#include <cstdint>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/cli/mod.hpp"
#include "core/console.hpp"
#include "report/failure_text.hpp"
#include "report/portable.hpp"
#include "core/files/write_whole.hpp"

namespace vornale::report {

namespace {

// The version of the CTRF specification the document follows.
constexpr std::string_view kCtrfSpecVersion = "0.0.0";

// Maps an outcome to one of three CTRF statuses. The record starts as "passed", and the cases for
// warned, flaky, unknown and non-strict unexpected passes leave it so; an expected failure counts
// as "skipped" and a timeout as "failed". The finer kind survives in raw_status.
CtrfTest record_for(const TestItem& item, const TestOutcome& outcome, DurationMs duration, std::string_view rootdir) {
    CtrfTest t{portable_node_id(item.node_id.view(), rootdir), "passed", duration, std::nullopt};
    t.raw_status = std::string(to_text(outcome.kind()));
    if (!item.module_path().empty()) t.file_path = root_relative(item.module_path(), rootdir);
    if (item.lineno > 0) t.line = item.lineno;
    // An empty text leaves the field unset, and render_ctrf then omits the key.
    auto message = [&](std::string text) {
        if (!text.empty()) t.message = std::move(text);
    };
    switch (outcome.kind()) {
        case OutcomeKind::Passed: break;
        case OutcomeKind::Failed:
        case OutcomeKind::Error:
            t.status = "failed";
            // Failed and Error outcomes must carry a diagnostic, since the pointer is used without
            // a test.
            message(outcome.diagnostic()->message);
            if (std::string trace = failure_text(*outcome.diagnostic(), rootdir); !trace.empty()) t.trace = std::move(trace);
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
            if (std::get<outcome::XPassed>(outcome.value).strict) {
                t.status = "failed";
                message(std::string(kStrictXpassMessage));
            }
            break;
        case OutcomeKind::Timeout:
            t.status = "failed";
            message(std::get<outcome::Timeout>(outcome.value).message);
            break;
        case OutcomeKind::Flaky: {
            const auto& flaky = std::get<outcome::Flaky>(outcome.value);
            message(flaky.message);
            t.flaky = true;
            if (flaky.retries > 0) t.retries = flaky.retries;
            break;
        }
        case OutcomeKind::Unknown: break;
    }
    return t;
}

}  // namespace

// Wall-clock time, which can be set back during a run; render_ctrf allows for that.
std::int64_t epoch_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void JsonReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext*,
                                  DurationMs duration) {
    CtrfTest record = record_for(item, outcome, duration, rootdir_);
    if (record.flaky) {
        // One record per test: the retry's result takes the place of the first attempt's.
        if (auto it = by_name_.find(record.name); it != by_name_.end()) {
            // The new record takes over the old index and has the same name, so the entries in
            // by_name_ and next_same_ remain valid.
            tests_[it->second.first] = std::move(record);
            return;
        }
    }
    add(std::move(record));
}

// by_name_ holds the first and last index for a name, and next_same_ holds for each record the
// index of the next one with that name. Names A, B, A give A the pair (0, 2) and next_same_ the
// values 2, SIZE_MAX, SIZE_MAX. Both vectors must grow together, as they share their indexes.
void JsonReporter::add(CtrfTest record) {
    const std::size_t index = tests_.size();
    auto [it, fresh] = by_name_.try_emplace(record.name, index, index);
    if (!fresh) {
        // Links the former last record to the new one before the last index is overwritten.
        next_same_[it->second.second] = index;
        it->second.second = index;
    }
    next_same_.push_back(SIZE_MAX);
    tests_.push_back(std::move(record));
}

// Sets the count on every record of that name, replacing a count taken from the outcome. A test
// with no record is ignored.
void JsonReporter::record_retries(const TestItem& item, std::uint64_t attempts) {
    auto it = by_name_.find(portable_node_id(item.node_id.view(), rootdir_));
    if (it == by_name_.end()) return;
    for (std::size_t i = it->second.first; i != SIZE_MAX; i = next_same_[i]) tests_[i].retries = attempts;
}

// Adds a failed record of its own, even when the test already has one. Without a node id it goes
// under a placeholder name and has no file path.
void JsonReporter::record_strict_violation(const std::optional<NodeId>& node_id, std::string message) {
    CtrfTest t{node_id ? portable_node_id(node_id->view(), rootdir_) : std::string("<strict>"), "failed", 0.0,
               std::move(message)};
    if (node_id && !node_id->module_path().empty()) t.file_path = root_relative(node_id->module_path(), rootdir_);
    add(std::move(t));
}

// Takes the records by value, so sorting them here does not disturb the indexes the reporter keeps
// into its own list.
std::string render_ctrf(std::vector<CtrfTest> tests, CtrfSpan span) {
    std::uint64_t passed = 0, failed = 0, skipped = 0, flaky = 0;
    for (const auto& t : tests) {
        passed += t.status == "passed";
        failed += t.status == "failed";
        skipped += t.status == "skipped";
        flaky += t.flaky;
    }
    // Sorting by name makes the order independent of which test finished first; records with equal
    // names keep their order of arrival.
    std::stable_sort(tests.begin(), tests.end(), [](const CtrfTest& a, const CtrfTest& b) { return a.name < b.name; });
    using json = nlohmann::ordered_json;
    json list = json::array();
    for (const auto& t : tests) {
        json entry = json::object();
        entry["name"] = t.name;
        entry["status"] = t.status;
        // CTRF takes whole milliseconds; the exact figure goes into the record's "extra". A duration
        // that is not a number (or is below zero) counts as 0.
        const bool exact = std::isfinite(t.duration) && t.duration >= 0;
        entry["duration"] = exact ? std::llround(t.duration) : 0;
        if (t.message) entry["message"] = *t.message;
        if (t.trace) entry["trace"] = *t.trace;
        if (t.raw_status) entry["rawStatus"] = *t.raw_status;
        if (t.file_path) entry["filePath"] = *t.file_path;
        if (t.line) entry["line"] = *t.line;
        if (t.retries) entry["retries"] = *t.retries;
        if (t.flaky) entry["flaky"] = true;
        // Only record_for sets raw_status, so strict violations and collection errors, whose 0.0
        // was not measured, get no exact figure. A test of 12.4 ms has duration 12 and durationMs
        // 12.4.
        if (exact && t.raw_status) entry["extra"] = json::object({{"durationMs", t.duration}});
        list.push_back(std::move(entry));
    }
    json summary = json::object();
    summary["tests"] = tests.size();
    summary["passed"] = passed;
    summary["failed"] = failed;
    summary["skipped"] = skipped;
    summary["pending"] = 0;
    summary["other"] = 0;
    if (flaky > 0) summary["flaky"] = flaky;
    summary["start"] = span.start;
    // If the clock went back, stop is raised to start: 1000 and 990 give stop 1000 and duration 0.
    summary["stop"] = std::max(span.stop, span.start);
    summary["duration"] = std::max(span.stop, span.start) - span.start;
    json results = json::object();
    results["tool"] = json::object({{"name", "vornale"}, {"version", std::string(config::cli::kVersion)}});
    results["summary"] = std::move(summary);
    results["tests"] = std::move(list);
    json doc = json::object();
    doc["reportFormat"] = "CTRF";
    doc["specVersion"] = kCtrfSpecVersion;
    doc["results"] = std::move(results);
    // Invalid UTF-8 in a message or trace is replaced; the default handler would throw and the
    // whole report would be lost.
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

ExitCode JsonReporter::finish(const std::vector<CollectError>& errors, bool, const ReporterSession&) {
    for (const auto& e : errors) {
        const std::string* path = e.path();
        CtrfTest t{path ? root_relative(*path, rootdir_) : std::string("<collection>"), "failed", 0.0, e.text()};
        if (path) t.file_path = t.name;
        // Bypasses add, so tests_ grows longer than next_same_ and the shared indexes no longer
        // line up. No record may be added through add after this.
        tests_.push_back(std::move(t));
    }
    auto written = files::write_through_file(path_, render_ctrf(tests_, CtrfSpan{start_ms_, epoch_ms_now()}));
    if (!written) {
        std::string line = fmt::format("error: failed to write JSON report to {}: {}\n", path_, written.error());
        console::write_err(line);
        // A report that could not be written affects the exit code; a written one leaves the
        // decision to others.
        return exit_code::kUsageError;
    }
    return exit_code::kNoOpinion;
}

}  // namespace vornale::report
