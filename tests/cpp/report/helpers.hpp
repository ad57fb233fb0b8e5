// Builders of synthetic items and outcomes for the reporter tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "report/format/diagnostic.hpp"

namespace vornale::testing_report {

// Builds the test items and outcomes that the reporter tests feed to sessions and formatters, plus
// the plain rule they expect in the output. Each outcome builder wraps one alternative of the
// outcome type; failed_msg goes through failed, so both box their diagnostic the same way. In item
// the node id has to be made first, because it reads param through a string_view and param is
// moved away right after.
inline TestItem item(std::string module, std::string fn, std::optional<std::string> param = std::nullopt,
                     std::vector<ParamPair> values = {}) {
    TestItem it;
    it.node_id = NodeId::make(module, fn, param ? std::optional<std::string_view>(*param) : std::nullopt);
    it.fn_name = SharedStr(fn);
    it.param_id = std::move(param);
    it.param_values = std::move(values);
    return it;
}

inline TestOutcome passed(std::vector<LineNo> lines = {}) { return {outcome::Passed{AssertLines(std::move(lines))}}; }
inline TestOutcome failed(FailureDiagnostic d) { return {outcome::Failed{BoxedDiagnostic(std::move(d))}}; }
inline TestOutcome errored(FailureDiagnostic d) { return {outcome::Error{BoxedDiagnostic(std::move(d))}}; }
// Shortcut for tests that care about the message only; the remaining fields of the diagnostic keep
// their defaults.
inline TestOutcome failed_msg(std::string message, std::string file = "", LineNo line = 0) {
    FailureDiagnostic d;
    d.message = std::move(message);
    d.file = std::move(file);
    d.lineno = line;
    return failed(std::move(d));
}
inline TestOutcome skipped(std::string reason) { return {outcome::Skipped{std::move(reason)}}; }
inline TestOutcome warned(std::string message, std::vector<LineNo> lines = {}) {
    return {outcome::Warned{std::move(message), AssertLines(std::move(lines))}};
}
inline TestOutcome xfailed(std::string reason) { return {outcome::XFailed{std::move(reason)}}; }
inline TestOutcome xpassed(bool strict) { return {outcome::XPassed{strict}}; }
inline TestOutcome timed_out(std::string message) { return {outcome::Timeout{std::move(message)}}; }
inline TestOutcome flaky(std::string message, OutcomeKind replaced = OutcomeKind::Failed) {
    return {outcome::Flaky{std::move(message), replaced}};
}

// Repeats a whole string, since the rule character takes several bytes in UTF-8 and the fill
// constructor of std::string takes a single char. rule_plain passes a width less minus as n, so
// minus must not exceed that width: the unsigned subtraction would wrap to a huge count.
inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}
// A plain rule as wide as every rule of this process.
inline std::string rule_plain(std::size_t minus = 0) { return repeat("═", report::format::sep_width() - minus); }

}  // namespace vornale::testing_report
