#include "bridge/session.hpp"
#include "pipeline/guard.hpp"
#include "pipeline/helpers/apply_strict_mode.hpp"
#include "pipeline/helpers/missing_fixtures.hpp"
#include "pipeline/transitions/selection.hpp"

namespace vornale::pipeline {

StepResult validate(Pipeline&& p) {
    if (!in_phase<phase::Collected>(p)) return std::unexpected(unreachable("validate called outside Collected phase"));
    auto& collected = std::get<phase::Collected>(p.phase);
    auto reporter = [&] { return p.shared.make_error_reporter(collected.items.size()); };
    auto missing = missing_fixtures_error(collected.session, collected.items);
    if (!missing) return Transition(std::move(p));
    return Transition(early_exit_with_error(std::vector<CollectError>{std::move(*missing)}, reporter));
}

StepResult strict_or_skip(Pipeline&& p) {
    if (!in_phase<phase::Collected>(p))
        return std::unexpected(unreachable("strict_or_skip called outside Collected phase"));
    auto& collected = std::get<phase::Collected>(p.phase);
    phase::Ready ready;
    ready.session = std::move(collected.session);
    auto strict = apply_strict_mode(p.shared, std::move(collected.items), std::move(collected.violations));
    if (auto* status = std::get_if<ExitCode>(&strict)) return Transition(*status);
    auto& outcome = std::get<StrictOutcome>(strict);
    ready.strict_items = std::move(outcome.strict_items);
    ready.violations = std::move(outcome.violations);
    ready.suite_lines = std::move(outcome.suite_lines);
    auto selected = select_run_items(std::move(outcome.run_items), p.shared);
    if (auto* status = std::get_if<ExitCode>(&selected)) return Transition(*status);
    ready.items = std::move(std::get<std::vector<TestItemPtr>>(selected));
    p.phase = std::move(ready);
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
