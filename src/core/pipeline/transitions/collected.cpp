/*
 * Takes a pipeline out of the Collected phase: one step hands it on unchanged, the other narrows
 * the collected items and builds the Ready phase from them and the session.
 */
#include "core/pipeline/guard.hpp"
#include "core/pipeline/transitions/selection.hpp"

namespace vornale::pipeline {

StepResult validate(Pipeline&& p) {
    if (!in_phase<phase::Collected>(p)) return std::unexpected(unreachable("validate called outside Collected phase"));
    return Transition(std::move(p));
}

StepResult strict_or_skip(Pipeline&& p) {
    if (!in_phase<phase::Collected>(p))
        return std::unexpected(unreachable("strict_or_skip called outside Collected phase"));
    auto& collected = std::get<phase::Collected>(p.phase);
    phase::Ready ready;
    ready.session = std::move(collected.session);
    auto selected = select_run_items(std::move(collected.items), p.shared);
    // Selection gives either items or an exit code; a code is returned in place of the pipeline,
    // and no Ready phase is set.
    if (auto* status = std::get_if<ExitCode>(&selected)) return Transition(*status);
    ready.items = std::move(std::get<std::vector<TestItemPtr>>(selected));
    p.phase = std::move(ready);
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
