/*
 * Checks that pipeline steps refuse a pipeline in the wrong phase, and that an early exit turns
 * the reporter's answer into an exit code. Each guard case wraps a default-made phase in a
 * pipeline, hands it to one step and compares the whole error message, so a change of wording in a
 * guard has to be made here as well.
 */
#include <gtest/gtest.h>

#include "pipeline/mod.hpp"

using namespace vornale::pipeline;

namespace {
// Default shared state is enough because the step must fail on the phase before it needs any real
// settings.
Pipeline in(PipelinePhase phase) { return Pipeline{PipelineShared{}, std::move(phase)}; }

// The overloads cover steps that succeed with a StepResult and those that succeed with an exit
// code. A step that wrongly runs gives "<no error>", which matches no expected message.
std::string message_of(StepResult r) { return r ? std::string("<no error>") : r.error().message; }
std::string message_of(std::expected<vornale::ExitCode, InternalError> r) {
    return r ? std::string("<no error>") : r.error().message;
}
}  // namespace

TEST(PhaseGuards, EveryStepRefusesTheWrongPhase) {
    const std::string prefix = "internal error: entered unreachable code: ";
    // This step gets FilesCollected because Empty is the one phase it accepts; the others are all
    // given Empty.
    EXPECT_EQ(message_of(collect_files(in(phase::FilesCollected{}))), prefix + "collect_files called outside Empty phase");
    EXPECT_EQ(message_of(affected(in(phase::Empty{}))), prefix + "affected called outside FilesCollected phase");
    EXPECT_EQ(message_of(prescan(in(phase::Empty{}))), prefix + "prescan called outside FilesCollected phase");
    EXPECT_EQ(message_of(filter_metadata(in(phase::Empty{}))), prefix + "filter_metadata called outside Prescanned phase");
    EXPECT_EQ(message_of(session(in(phase::Empty{}))),
              prefix + "session called outside FilesCollected or MetadataFiltered phase");
    EXPECT_EQ(message_of(collect(in(phase::Empty{}))), prefix + "collect called outside SessionReady phase");
    EXPECT_EQ(message_of(validate(in(phase::Empty{}))), prefix + "validate called outside Collected phase");
    EXPECT_EQ(message_of(strict_or_skip(in(phase::Empty{}))), prefix + "strict_or_skip called outside Collected phase");
    EXPECT_EQ(message_of(execute(in(phase::Empty{}))), prefix + "execute called outside Ready phase");
    EXPECT_EQ(message_of(retry(in(phase::Empty{}))), prefix + "retry called outside Executed phase");
    EXPECT_EQ(message_of(finalize(in(phase::Empty{}))), prefix + "finalize called outside Executed phase");
    EXPECT_EQ(message_of(query(in(phase::Empty{}))), prefix + "query called outside SessionReady phase");
    EXPECT_EQ(message_of(query_without_session(in(phase::Empty{}))),
              prefix + "query_without_session called outside FilesCollected phase");
}

TEST(EarlyExit, NoOpinionReadsAsSuccess) {
    struct Silent final : vornale::report::Reporter {
        // Returned unchanged by finish, so the test decides what the reporter answers.
        vornale::ExitCode answer;
        explicit Silent(vornale::ExitCode a) : answer(a) {}
        void test_completed(const vornale::TestItem&, const vornale::TestOutcome&,
                            const vornale::ParallelContext*, vornale::DurationMs) override {}
        vornale::ExitCode finish(const std::vector<vornale::CollectError>&, bool,
                                 const vornale::report::ReporterSession&) override {
            return answer;
        }
    };
    // 255 is the reporter's way of having no opinion and becomes 0, while another code such as 3
    // passes through as it is.
    EXPECT_EQ(early_exit_with_error({}, [] { return std::make_unique<Silent>(255); }), 0);
    EXPECT_EQ(early_exit_with_error({}, [] { return std::make_unique<Silent>(3); }), 3);
}
