#include "core/pipeline/guard.hpp"

namespace vornale::pipeline {

StepResult retry(Pipeline&& p) {
    if (!in_phase<phase::Executed>(p)) return std::unexpected(unreachable("retry called outside Executed phase"));
    return Transition(std::move(p));
}

std::expected<ExitCode, InternalError> finalize(Pipeline&& p) {
    if (!in_phase<phase::Executed>(p)) return std::unexpected(unreachable("finalize called outside Executed phase"));
    auto& executed = std::get<phase::Executed>(p.phase);
    report::ReporterSession empty;
    return executed.results.reporter->finish({}, executed.results.interrupted, empty);
}

}  // namespace vornale::pipeline
