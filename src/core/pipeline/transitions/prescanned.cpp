/*
 * Replaces the Prescanned phase with MetadataFiltered, built from the shared test files; the
 * scan's modules and marks go with the old phase.
 */
#include "core/pipeline/guard.hpp"

namespace vornale::pipeline {

StepResult filter_metadata(Pipeline&& p) {
    if (!in_phase<phase::Prescanned>(p))
        return std::unexpected(unreachable("filter_metadata called outside Prescanned phase"));
    p.phase = phase::MetadataFiltered{p.shared.test_files};
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
