/*
 * Turns each finished test into run statistics: a counter, a timing entry and, for some outcomes,
 * tips or a diagnostic. The type held by the outcome's variant picks the branch, and the data
 * lands in the RunStats base, which also files the tips and ranks the timings. Nothing here takes
 * a lock, so calls on one session must not overlap.
 */
#include "report/session.hpp"

#include <span>
#include <type_traits>
#include <variant>

namespace vornale::report {

namespace {

// The span does not own the numbers; collect_tips copies them while the outcome is still alive.
// Absent lines give an empty span, for which no tip is added.
std::span<const LineNo> lines_of(const AssertLines& lines) {
    if (!lines.present()) return {};
    return *lines.get();
}

}  // namespace

void ReporterSession::record_outcome(const TestItem& item, const TestOutcome& outcome, DurationMs duration) {
    // An alternative without a branch still compiles and moves no counter, though its duration is
    // stored, so a new outcome type needs a branch of its own.
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, outcome::Passed>) {
                ++counts[stat::kPassed];
                collect_tips(item.node_id.view(), lines_of(o.no_message_lines));
            } else if constexpr (std::is_same_v<T, outcome::Failed>) {
                ++counts[stat::kFailed];
            } else if constexpr (std::is_same_v<T, outcome::Error>) {
                ++counts[stat::kError];
            } else if constexpr (std::is_same_v<T, outcome::Skipped>) {
                ++counts[stat::kSkipped];
            } else if constexpr (std::is_same_v<T, outcome::Warned>) {
                ++counts[stat::kWarned];
                // Filed under the function name, so all cases of one function group together.
                diagnostics.push_back(DiagnosticEntry{Severity::Warning, std::string(item.fn_name.view()), o.message,
                                                      std::nullopt, std::nullopt});
                collect_tips(item.node_id.view(), lines_of(o.no_message_lines));
            } else if constexpr (std::is_same_v<T, outcome::XFailed>) {
                ++counts[stat::kXFailed];
            } else if constexpr (std::is_same_v<T, outcome::XPassed>) {
                ++counts[stat::kXPassed];
                // One strict pass raises both counters, so a sum over the whole array would count
                // that test twice.
                if (o.strict) ++counts[stat::kStrictXPassed];
            } else if constexpr (std::is_same_v<T, outcome::Timeout>) {
                ++counts[stat::kTimeout];
            } else if constexpr (std::is_same_v<T, outcome::Flaky>) {
                ++counts[stat::kFlaky];
                // The flaky result takes the place of the failure counted for the first attempt.
                std::size_t replaced = stat::kCount;
                if (o.replaced == OutcomeKind::Failed) replaced = stat::kFailed;
                if (o.replaced == OutcomeKind::Error) replaced = stat::kError;
                if (o.replaced == OutcomeKind::Timeout) replaced = stat::kTimeout;
                // The check for a count above zero keeps the unsigned counter from wrapping
                // around.
                if (replaced != stat::kCount && counts[replaced] > 0) --counts[replaced];
            }
        },
        outcome.value);
    timings.push_back(TimingEntry{item.node_id, duration});
}

// Adds a diagnostic only; kWarned is raised by test outcomes and stays as it is.
void ReporterSession::record_teardown_warning(std::string_view name, std::string_view message) {
    diagnostics.push_back(
        DiagnosticEntry{Severity::Warning, std::string(name), std::string(message), std::nullopt, std::nullopt});
}

}  // namespace vornale::report
