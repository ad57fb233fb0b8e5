#include "core/pipeline/guard.hpp"

namespace vornale::pipeline {

StepResult affected(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("affected called outside FilesCollected phase"));
    return Transition(std::move(p));
}

StepResult prescan(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("prescan called outside FilesCollected phase"));
    p.phase = phase::Prescanned{};
    return Transition(std::move(p));
}

std::expected<ExitCode, InternalError> query_without_session(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("query_without_session called outside FilesCollected phase"));
    return exit_code::kSuccess;
}

}  // namespace vornale::pipeline
