/*
 * Decides, before any test runs, what strict mode does with the collected items. Violations from
 * the configuration and from collection are merged into one list, and the configured mode then
 * lets every item through, ends the run with an exit status, or splits the items in two for
 * execution.
 */
#include "pipeline/helpers/apply_strict_mode.hpp"

#include <optional>
#include <set>

#include "pipeline/mod.hpp"
#include "report/print.hpp"

namespace vornale::pipeline {

namespace {

// `lines` runs parallel to `violations`: entry i is the text of violation i, so it needs at least
// as many entries. A violation tied to no test gives a record without an id.
std::vector<report::StrictRecord> strict_records(const std::vector<strict::StrictViolation>& violations,
                                                 const std::vector<std::string>& lines) {
    std::vector<report::StrictRecord> records;
    records.reserve(violations.size());
    for (std::size_t i = 0; i < violations.size(); ++i) {
        auto id = violations[i].node_id();
        records.push_back(report::StrictRecord{id ? std::optional<std::string>(std::string(*id)) : std::nullopt, lines[i]});
    }
    return records;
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
    // Configuration violations come first, and this order carries through to the printed lines and
    // the report records.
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
            // The status is the collection error unless writing the report files yields a higher
            // one.
            return shared.write_early_reports(strict_records(violations, lines), exit_code::kCollectionError);
        }
        case config::StrictMode::Enforce: break;
    }

    for (const auto* suite : strict::suite_level(violations))
        outcome.suite_lines.push_back(strict::format_violation_line(strict::StrictViolation{*suite}));
    // A test breaking two rules is named once: with items a, b, c and two violations on b,
    // `strict_items` gets b and `run_items` gets a, c, in their given order.
    std::set<std::string_view> named;
    for (const auto& v : violations)
        if (auto id = v.node_id()) named.insert(*id);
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
