// Re-runs failed tests in the calling interpreter; a pass on retry makes the test flaky.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/session.hpp"
#include "core/types/item.hpp"
#include "execution/cache.hpp"
#include "report/traits.hpp"

namespace vornale::execution {

struct FailedItem {
    TestItemPtr item;
    OutcomeKind kind = OutcomeKind::Failed;
};

struct RetryContext {
    std::optional<std::uint64_t> timeout;
    std::string keep_tmp = "cleanup";
    bool show_locals = false;
    bool show_internals = false;
    const bridge::FixtureSession* session = nullptr;
    std::uint64_t retries = 0;
    std::uint64_t retries_delay = 0;
};

// Tests listed in `not_retried` (lost or killed workers) are never re-run.
std::vector<FailedItem> identify_failed_items(const std::vector<TestItemPtr>& items,
                                              const std::vector<TestTiming>& timings,
                                              const std::vector<NodeId>& not_retried = {});
// (node ids that passed on a retry, their retry timings)
std::pair<std::vector<NodeId>, std::vector<TestTiming>> run_retries(const RetryContext& context,
                                                                    const std::vector<FailedItem>& failed,
                                                                    report::Reporter& reporter);
std::vector<TestTiming> merge_flaky_timings(std::vector<TestTiming> timings, const std::vector<NodeId>& flaky,
                                            std::vector<TestTiming> retry_timings);

}  // namespace vornale::execution
