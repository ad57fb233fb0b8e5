/*
 * Builds the Executed phase from what Ready held and gives it an error reporter.
 */
#include "core/pipeline/guard.hpp"

namespace vornale::pipeline {

StepResult execute(Pipeline&& p) {
    if (!in_phase<phase::Ready>(p)) return std::unexpected(unreachable("execute called outside Ready phase"));
    auto& ready = std::get<phase::Ready>(p.phase);
    phase::Executed executed;
    executed.session = std::move(ready.session);
    executed.items = std::move(ready.items);
    executed.results.reporter = p.shared.make_error_reporter();
    // Replaces the phase `ready` refers to, so its session and items are moved out beforehand.
    p.phase = std::move(executed);
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
