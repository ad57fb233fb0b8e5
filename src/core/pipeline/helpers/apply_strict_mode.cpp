/*
 * Applies the strict-marker setting to the collected items and decides whether the run goes on.
 * With no mode, with Off, or with Abort and no violations, every item goes through to run. Abort
 * with violations prints them, writes the reports and yields an exit code in place of an outcome.
 * Enforce continues, but sets the items named by a violation apart from those to run.
 */
#include "core/pipeline/helpers/apply_strict_mode.hpp"

#include <optional>
#include <set>

#include "core/pipeline/mod.hpp"
#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/print.hpp"
#include "report/session.hpp"

namespace vornale::pipeline {

namespace {

namespace strict = collect::strict;

// The status only ever goes up: a reporter without an opinion, or with a lower code, leaves it as
// it was.
ExitCode raise_to(ExitCode status, ExitCode reported) {
    if (reported != exit_code::kNoOpinion && reported > status) return reported;
    return status;
}

// Report files of a strict abort: one failed entry per violation. Only `run` writes them; a
// debugging session never leaves report files behind.
ExitCode write_abort_reports(const PipelineShared& shared, const std::vector<strict::StrictViolation>& violations,
                             const std::vector<std::string>& lines, ExitCode status) {
    const auto* run = std::get_if<config::cli::RunArgs>(&shared.command);
    if (run == nullptr) return status;
    const report::ReporterSession session;
    if (run->json) {
        std::vector<report::CtrfTest> tests;
        for (std::size_t i = 0; i < violations.size(); ++i) {
            auto id = violations[i].node_id();
            // lines[i] describes violations[i], so both vectors must keep the same length and
            // order. A violation tied to no item is entered under "<strict>".
            tests.push_back(report::CtrfTest{id ? std::string(*id) : std::string("<strict>"), "failed", 0, lines[i]});
        }
        report::JsonReporter json(*run->json, std::move(tests));
        status = raise_to(status, json.finish({}, false, session));
    }
    if (run->junit_xml) {
        report::JunitReporter junit(*run->junit_xml);
        for (std::size_t i = 0; i < violations.size(); ++i) {
            auto id = violations[i].node_id();
            junit.record_strict_violation(id ? std::optional<NodeId>(NodeId(*id)) : std::nullopt, lines[i]);
        }
        status = raise_to(status, junit.finish({}, false, session));
    }
    return status;
}

}  // namespace

std::variant<StrictOutcome, ExitCode> apply_strict_mode(const PipelineShared& shared, std::vector<TestItemPtr> items,
                                                        std::vector<RawViolation> raw) {
    const auto& mode = shared.config.markers.strict;
    StrictOutcome outcome;
    if (!mode) {
        outcome.run_items = std::move(items);
        return outcome;
    }
    // Violations from the configuration come first, then those from collection; printed lines and
    // report entries follow this order.
    std::vector<strict::StrictViolation> violations = strict::check_config(shared.config.markers.undescribed);
    for (auto& v : strict::check_collected(std::move(raw))) violations.push_back(std::move(v));

    switch (*mode) {
        case config::StrictMode::Off:
            outcome.run_items = std::move(items);
            return outcome;
        case config::StrictMode::Abort: {
            if (violations.empty()) {
                outcome.run_items = std::move(items);
                return outcome;
            }
            std::vector<std::string> lines;
            lines.reserve(violations.size());
            for (const auto& v : violations) lines.push_back(strict::format_violation_line(v));
            report::print_strict_abort(lines, shared.color);
            // The code starts as a collection error, and a report that finishes with a higher one
            // can raise it.
            return write_abort_reports(shared, violations, lines, exit_code::kCollectionError);
        }
        case config::StrictMode::Enforce: break;
    }

    // Violations that concern the suite as a whole have no item to be attached to, so they travel
    // as ready-made lines.
    for (const auto* suite : strict::suite_level(violations))
        outcome.suite_lines.push_back(strict::format_violation_line(strict::StrictViolation{*suite}));
    // The set holds views, so the text behind them must stay alive through the loop below;
    // violations is moved out only after it. Several violations on one item count once here.
    std::set<std::string_view> named;
    for (const auto& v : violations)
        if (auto id = v.node_id()) named.insert(*id);
    // Both lists keep the collected order: of a, b and c with a violation on b, strict_items gets
    // b and run_items gets a, c.
    for (auto& item : items) {
        if (named.contains(item->node_id.view()))
            outcome.strict_items.push_back(std::move(item));
        else
            outcome.run_items.push_back(std::move(item));
    }
    outcome.violations = std::move(violations);
    return outcome;
}

}  // namespace vornale::pipeline
