/*
 * Advances an Empty pipeline to a fresh FilesCollected phase; in another phase it returns an error
 * instead.
 */
#include "core/pipeline/guard.hpp"

namespace vornale::pipeline {

StepResult collect_files(Pipeline&& p) {
    if (!in_phase<phase::Empty>(p)) return std::unexpected(unreachable("collect_files called outside Empty phase"));
    p.phase = phase::FilesCollected{};
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
