/*
 * Offers the ways on from FilesCollected: hand the pipeline on unchanged, scan the test files into
 * a Prescanned phase, or answer a query without a session.
 */
#include "core/pipeline/guard.hpp"
#include "core/pipeline/query_driver.hpp"
#include "core/pipeline/helpers/prescan_files.hpp"

namespace vornale::pipeline {

StepResult affected(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("affected called outside FilesCollected phase"));
    return Transition(std::move(p));
}

StepResult prescan(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("prescan called outside FilesCollected phase"));
    helpers::PrescanOutcome scanned = helpers::prescan_files(p.shared.test_files);
    // The weight goes into the shared state, which phase changes leave alone; modules and marks
    // live in the Prescanned phase itself.
    p.shared.prescan_weight = scanned.total_weight;
    p.phase = phase::Prescanned{std::move(scanned.modules), std::move(scanned.module_marks)};
    return Transition(std::move(p));
}

std::expected<ExitCode, InternalError> query_without_session(Pipeline&& p) {
    if (!in_phase<phase::FilesCollected>(p))
        return std::unexpected(unreachable("query_without_session called outside FilesCollected phase"));
    // This phase holds no session, hence the null argument.
    return answer_query(p.shared, nullptr);
}

}  // namespace vornale::pipeline
