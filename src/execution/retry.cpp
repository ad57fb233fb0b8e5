/*
 * Picks the failed tests out of a finished run, runs them again one after another in this process,
 * and folds the results back into the run's timings. identify_failed_items supplies the list
 * run_retries works through, and the ids and timings that returns are what merge_flaky_timings
 * takes. An interrupt ends the retries early, but what was gathered until then is still returned.
 */
#include "execution/retry.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "bridge/executor.hpp"
#include "core/interrupt.hpp"
#include "core/py/py.hpp"
#include "core/time/stopped.hpp"
#include "core/time/wait.hpp"
#include "execution/inprocess.hpp"

namespace vornale::execution {

namespace {
bool retried_kind(OutcomeKind k) {
    return k == OutcomeKind::Failed || k == OutcomeKind::Error || k == OutcomeKind::Timeout;
}

// Waits the retry delay with the interpreter lock released, looking for a Ctrl-C now and then;
// answers false when one came.
bool wait_before_attempt(std::uint64_t seconds) {
    // The deadline is fixed once on the steady clock, so time spent polling doesn't lengthen the
    // delay.
    const auto end = std::chrono::steady_clock::now() + waits::capped_seconds(seconds);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return !interrupt::poll();
        {
            // The lock is given up only if this thread holds it, and is taken back at the end of
            // this block, before the poll below.
            std::optional<py::Unlocked> unlocked;
            if (py::lock_held()) unlocked.emplace();
            // Sleeps at most 100 ms at a time, so 250 ms is slept as 100, 100 and 50 with a poll
            // after each.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
        }
        if (interrupt::poll()) return false;
    }
}
}  // namespace

std::vector<FailedItem> identify_failed_items(const std::vector<TestItemPtr>& items,
                                              const std::vector<TestTiming>& timings,
                                              const std::vector<NodeId>& not_retried) {
    TextMap<OutcomeKind> failed;
    for (const auto& t : timings)
        if (retried_kind(t.outcome)) failed[t.node_id.str()] = t.outcome;
    // Erasing after the map is filled lets the exclusion win whatever the timings say.
    for (const auto& id : not_retried) failed.erase(id.str());
    std::vector<FailedItem> out;
    // Walking the items rather than the map keeps the run's order and drops ids that have no item
    // here.
    for (const auto& item : items)
        if (auto it = failed.find(item->node_id.view()); it != failed.end()) out.push_back({item, it->second});
    return out;
}

std::pair<std::vector<NodeId>, std::vector<TestTiming>> run_retries(const RetryContext& ctx,
                                                                    const std::vector<FailedItem>& failed,
                                                                    report::Reporter& reporter) {
    std::vector<NodeId> flaky;
    std::vector<TestTiming> timings;
    const bridge::TestCaller caller(bridge::RunTestOptions{std::nullopt, ctx.keep_tmp, ctx.show_locals, ctx.show_internals});
    PyObject* session = ctx.session ? ctx.session->get() : nullptr;
    for (const auto& f : failed) {
        bool passed = false;
        // Attempts count from 1 and stop at the first that is no failure; with zero retries the
        // body never runs.
        for (std::uint64_t attempt = 1; attempt <= ctx.retries; ++attempt) {
            // The interpreter lock is released while waiting, so Python threads keep running.
            if (ctx.retries_delay > 0 ? !wait_before_attempt(ctx.retries_delay) : interrupt::poll())
                return {std::move(flaky), std::move(timings)};
            auto start = stopped::now();
            TestOutcome outcome = [&] {
                interrupt::TestScope running;
                return caller.run(*f.item, session, ctx.timeout);
            }();
            double ms = std::chrono::duration<double>(stopped::now() - start).count() * 1000.0;
            if (ctx.session) pass_session_diagnostics(*ctx.session, reporter);
            // Checked before the outcome is used, so an interrupted attempt counts neither as a
            // pass nor as a failure.
            if (interrupt::requested()) return {std::move(flaky), std::move(timings)};
            if (outcome.is_failure()) continue;
            TestOutcome flaky_outcome{outcome::Flaky{fmt::format("passed on retry {} of {}", attempt, ctx.retries), f.kind, attempt}};
            reporter.test_started(*f.item);
            reporter.test_completed(*f.item, flaky_outcome, nullptr, ms);
            timings.push_back({f.item->node_id, ms, OutcomeKind::Flaky});
            flaky.push_back(f.item->node_id);
            passed = true;
            break;
        }
        // Reached with passed still false only once every attempt has failed.
        if (!passed) reporter.record_retries(*f.item, ctx.retries);
    }
    return {std::move(flaky), std::move(timings)};
}

std::vector<TestTiming> merge_flaky_timings(std::vector<TestTiming> timings, const std::vector<NodeId>& flaky,
                                            std::vector<TestTiming> retry_timings) {
    TextSet ids;
    for (const auto& id : flaky) ids.insert(id.str());
    std::vector<TestTiming> out;
    out.reserve(timings.size() + retry_timings.size());
    // A flaky test's first timing is dropped so that it isn't listed twice: A, B, C with B flaky
    // becomes A, C, then B's retry timing.
    for (auto& t : timings)
        if (!ids.contains(t.node_id.view())) out.push_back(std::move(t));
    for (auto& t : retry_timings) out.push_back(std::move(t));
    return out;
}

}  // namespace vornale::execution
