// In-process execution: each test runs in the calling interpreter through the fixture session.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/session.hpp"
#include "core/py/error.hpp"
#include "core/types/task_group.hpp"
#include "execution/cache.hpp"
#include "execution/phase.hpp"
#include "report/traits.hpp"

namespace vornale::execution {

struct InProcess {
    std::optional<std::uint64_t> timeout;
    std::optional<double> timeout_multiplier;
    std::optional<std::string> debug_mode;
    std::string keep_tmp = "cleanup";
    bool show_locals = false;
    bool show_internals = false;
    const bridge::FixtureSession* session = nullptr;  // borrowed for the phase
    const TestCache* cache = nullptr;
    std::uint64_t maxfail = 0;
    // Test modules imported before their first test, outside its time: those the run's early
    // workers collected, whose import the plan weighed on its own (a test's kept time would count
    // it again, and make the next run overrate one process).
    std::unordered_set<std::string> import_first;
};

// Where a phase in this process takes its task groups from, one at a time, as it gets to each.
struct GroupFeed {
    // The next group; none once no group is left.
    std::function<std::optional<TaskGroup>()> next;
    // Called after each test this process ran (none when unset).
    std::function<void()> after_test;
    // How many tests the groups hold, where known: room for their timings.
    std::size_t tests = 0;
};

PhaseResult execute_inprocess(const InProcess& dispatch, std::vector<TaskGroup> groups, report::Reporter& reporter);
PhaseResult execute_inprocess(const InProcess& dispatch, const GroupFeed& feed, report::Reporter& reporter);

// Logs a failed teardown boundary and passes on the diagnostics it left; the error itself is reported
// only when the session left none describing it. Pending diagnostics must be drained before the call.
void report_teardown_result(const bridge::FixtureSession& session, report::Reporter& reporter, std::string_view label,
                            const py::Result<void>& outcome);
// Passes the session's pending diagnostics to the reporter in one call, when there are any.
void pass_session_diagnostics(const bridge::FixtureSession& session, report::Reporter& reporter);

}  // namespace vornale::execution
