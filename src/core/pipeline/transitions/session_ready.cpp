/*
 * Leads from the file phases through SessionReady to Collected, checking the phase before each
 * change.
 */
#include "core/pipeline/guard.hpp"

namespace vornale::pipeline {

StepResult session(Pipeline&& p) {
    // Two phases are accepted, so a pipeline may come here straight from FilesCollected, without
    // the prescan and filter steps.
    if (!in_phase<phase::FilesCollected, phase::MetadataFiltered>(p))
        return std::unexpected(unreachable("session called outside FilesCollected or MetadataFiltered phase"));
    p.phase = phase::SessionReady{};
    return Transition(std::move(p));
}

StepResult collect(Pipeline&& p) {
    if (!in_phase<phase::SessionReady>(p))
        return std::unexpected(unreachable("collect called outside SessionReady phase"));
    auto& ready = std::get<phase::SessionReady>(p.phase);
    // The new phase is built in full before the assignment destroys the one `ready` refers to; its
    // item list starts empty.
    p.phase = phase::Collected{std::move(ready.session), {}, std::move(ready.violations)};
    return Transition(std::move(p));
}

std::expected<ExitCode, InternalError> query(Pipeline&& p) {
    if (!in_phase<phase::SessionReady>(p)) return std::unexpected(unreachable("query called outside SessionReady phase"));
    return exit_code::kSuccess;
}

}  // namespace vornale::pipeline
