// Reading a worker's answers to one task group, and whatever it prints after its last group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/item.hpp"
#include "execution/channel.hpp"
#include "execution/parallel.hpp"

namespace vornale::execution {

struct DrainOutcome {
    enum class End { Complete, TimedOut, WorkerExited };
    End end = End::Complete;
    std::size_t count = 0;
};

DrainOutcome drain_worker_results(Receiver<std::string>& lines, std::size_t expected, std::uint64_t drain_secs,
                                  Sender<WorkerMessage>& tx, std::uint64_t session);
// True when the trimmed line was a diagnostic, a trace record or a message of another type.
bool dispatch_non_result(std::string_view line, Sender<WorkerMessage>& tx);
// False when the session must stop taking groups (the worker was killed or is gone).
bool handle_drain_outcome(const DrainOutcome& outcome, const std::vector<TestItemPtr>& items, std::string_view module,
                          const std::vector<std::string>& process_fixture_names, std::uint64_t session,
                          WorkerProcess& worker, Sender<WorkerMessage>& tx, std::uint64_t drain_secs);
void warn_skipped_process_teardowns(const std::vector<std::string>& process_fixture_names, std::uint64_t session,
                                    std::string_view reason, Sender<WorkerMessage>& tx);
void drain_until_eof(Receiver<std::string>& lines, std::uint64_t drain_secs, Sender<WorkerMessage>& tx,
                     std::uint64_t session);

inline constexpr std::size_t kTailCap = 1024;

}  // namespace vornale::execution
