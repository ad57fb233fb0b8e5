#include "execution/inprocess.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "bridge/executor.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "core/py/values.hpp"
#include "core/time/stopped.hpp"

namespace vornale::execution {

namespace {
constexpr std::string_view kTarget = "_vornale::pipeline::execution";

// A teardown call, when there is a session to make it on.
template <class F>
py::Result<void> boundary(const InProcess& d, F&& call) {
    if (!d.session || !*d.session) return {};
    return call(*d.session);
}
}

void pass_session_diagnostics(const bridge::FixtureSession& session, report::Reporter& reporter) {
    if (!session) return;
    auto entries = bridge::drain_session_diagnostics(session);
    if (!entries.empty()) reporter.record_diagnostics(std::move(entries));
}

void report_teardown_result(const bridge::FixtureSession& session, report::Reporter& reporter, std::string_view label,
                            const py::Result<void>& outcome) {
    // The session describes each failed finalizer itself, with the fixture's file and line, and also
    // raises; the raised error is reported only when the session described nothing (the failure was
    // not a fixture's), so that one problem is listed once.
    decltype(bridge::drain_session_diagnostics(session)) entries;
    if (session) entries = bridge::drain_session_diagnostics(session);
    if (!outcome) {
        std::string text = py::values::display_text(outcome.error());
        log::warn(kTarget, "teardown error", {{"e", text}, {"context", label}});
        if (entries.empty()) reporter.record_teardown_warning(label, text);
    }
    if (!entries.empty()) reporter.record_diagnostics(std::move(entries));
}

PhaseResult execute_inprocess(const InProcess& d, std::vector<TaskGroup> groups, report::Reporter& reporter) {
    std::size_t at = 0;
    GroupFeed feed;
    for (const auto& g : groups)
        for (const auto& m : g.modules) feed.tests += m.items.size();
    feed.next = [&]() -> std::optional<TaskGroup> {
        if (at >= groups.size()) return std::nullopt;
        return std::move(groups[at++]);
    };
    return execute_inprocess(d, feed, reporter);
}

PhaseResult execute_inprocess(const InProcess& d, const GroupFeed& feed, report::Reporter& reporter) {
    PhaseResult result;
    result.timings.reserve(feed.tests);
    const bridge::TestCaller caller(bridge::RunTestOptions{d.debug_mode, d.keep_tmp, d.show_locals, d.show_internals});
    std::uint64_t failures = 0;
    // An early stop still ends the current module; the rest of it and every later group are skipped.
    auto stop_in_module = [&](const std::string& path) {
        report_teardown_result(*d.session, reporter, "end_module(" + path + ")",
                               boundary(d, [&](auto& s) { return s.end_module(path); }));
        result.interrupted = true;
    };
    while (auto next = feed.next()) {
        const TaskGroup& task = *next;
        for (const auto& module : task.modules) {
            if (!module.items.empty() && d.session && *d.session && d.import_first.contains(module.path)) {
                interrupt::TestScope importing;
                // What went wrong is the tests' to report, as they import the module again.
                (void)d.session->import_module(module.path);
                pass_session_diagnostics(*d.session, reporter);
            }
            for (const auto& item : module.items) {
                // A Ctrl-C that came between tests: no new test starts.
                if (interrupt::poll()) {
                    stop_in_module(module.path);
                    goto end_of_phase;
                }
                reporter.test_started(*item);
                std::optional<std::uint64_t> timeout = d.timeout;
                if (d.timeout_multiplier && d.cache) {
                    if (auto s = d.cache->suggested_timeout_secs(*item, *d.timeout_multiplier))
                        timeout = timeout ? std::max(*s, *timeout) : *s;
                }
                // A test's duration leaves out the time the run spent stopped (Ctrl-Z, SIGSTOP).
                auto start = stopped::now();
                TestOutcome outcome = [&] {
                    interrupt::TestScope running;
                    return caller.run(*item, d.session ? d.session->get() : nullptr, timeout);
                }();
                auto elapsed = stopped::now() - start;
                // Importing the module, where its first test did, is no time of the test's.
                double ms = std::max(0.0, std::chrono::duration<double>(elapsed).count() * 1000.0 - caller.lookup_ms());
                if (result.timings.empty()) result.first_lookup_ms = caller.lookup_ms();
                pass_session_diagnostics(*d.session, reporter);
                if (caller.interrupted_before_start()) {
                    // Ctrl-C came before the test's body started: it did not run and is not reported.
                    reporter.test_not_run(*item);
                    stop_in_module(module.path);
                    goto end_of_phase;
                }
                result.timings.push_back({item->node_id, ms, timing_outcome(outcome), names_stale_item(outcome)});
                reporter.test_completed(*item, outcome, nullptr, ms);
                if (outcome.is_failure()) ++failures;
                if (feed.after_test) feed.after_test();
                if ((d.maxfail != 0 && failures >= d.maxfail) || interrupt::requested()) {
                    stop_in_module(module.path);
                    goto end_of_phase;
                }
            }
            report_teardown_result(*d.session, reporter, "end_module(" + module.path + ")",
                                   boundary(d, [&](auto& s) { return s.end_module(module.path); }));
        }
        if (task.package)
            report_teardown_result(*d.session, reporter, "end_package(" + *task.package + ")",
                                   boundary(d, [&](auto& s) { return s.end_package(*task.package); }));
    }
end_of_phase:
    report_teardown_result(*d.session, reporter, "end_task", boundary(d, [](auto& s) { return s.end_task(); }));
    // A Ctrl-C during the last teardowns keeps the later phases from starting.
    if (interrupt::poll()) result.interrupted = true;
    return result;
}

}  // namespace vornale::execution
