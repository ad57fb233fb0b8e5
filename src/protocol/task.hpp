// The task message: one compact JSON line per task group on a worker's standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/types/task_group.hpp"

namespace vornale::protocol {

// The parts of a task line that are the same for every task of a run, serialised once.
struct TaskSettings {
    std::string conftest_paths;   // JSON text, inserted as is
    std::string fixture_modules;  // JSON text, inserted as is
    std::string plugins;          // JSON text, inserted as is
    std::optional<std::uint64_t> timeout_secs;
    std::string keep_tmp;
    std::string rootdir;
    bool show_locals = false;
    bool show_internals = false;
    // With a failure limit the worker waits, after each failing test, for the run's word on
    // whether to go on ("go" or "stop" on its input), so that no test starts past the limit.
    bool failure_gate = false;
};

// Appends the task object (without the line feed) to `out`. `seal` is the session's secret: the
// worker stamps every line it writes with it, so that a line a test writes into the protocol stream
// (it shares the worker's process and so its descriptors) is told apart; none when empty.
void write_task(std::string& out, const TaskGroup& group, const TaskSettings& settings,
                std::string_view seal = {});
// A fresh random seal: 32 hexadecimal digits.
std::string make_seal();

}  // namespace vornale::protocol
