/*
 * Looks for known phrases in the failure message and returns fixed advice for the first group that
 * matches, or nothing.
 */
#include "report/format/suggestions.hpp"

namespace vornale::report::format {

std::optional<std::string> suggest_fix(const TestOutcome& outcome) {
    const FailureDiagnostic* d = outcome.diagnostic();
    // Outcomes without a diagnostic or with an empty message have nothing to search.
    if (!d || d->message.empty()) return std::nullopt;
    const std::string& m = d->message;
    if (m.find("can't be used in 'await'") != std::string::npos ||
        m.find("cannot be used in 'await'") != std::string::npos)
        return "The test is async but a fixture returned a non-awaitable value. Mark the fixture as `async def` "
               "or make the test synchronous.";
    // Reached only when the await phrases are absent, so a message containing both gets the await
    // advice.
    if (m.find("SharedFixtureMutationError") != std::string::npos || m.find("shared fixture") != std::string::npos)
        return "Shared fixtures are frozen to prevent cross-test mutation. Use `shared=False` for a mutable "
               "per-test copy.";
    return std::nullopt;
}

}  // namespace vornale::report::format
