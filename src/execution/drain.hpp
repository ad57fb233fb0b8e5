// Reading a worker's answers to one task group, and whatever it prints after its last group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types/item.hpp"
#include "execution/channel.hpp"
#include "execution/parallel.hpp"

namespace vornale::execution {

struct DrainOutcome {
    // Stopped: the worker said it would run no more tests of the group (the run is stopping).
    // Damaged: the worker's results area could not be read any further (`damage` says why).
    enum class End { Complete, TimedOut, WorkerExited, Stopped, Damaged };
    End end = End::Complete;
    // Which tests of the group have their result, by position in the group.
    std::vector<bool> answered;
    std::size_t count = 0;
    // The watchdog's window when it expired, in whole seconds.
    std::uint64_t window_secs = 0;
    std::string damage{};
};

// The time a drain measures its watchdog by, and how it waits for the worker's next line: the
// steady clock and the channel's own wait. A test hands the drain a clock it moves itself, so a
// silence of seconds costs it no real time.
struct DrainClock {
    using TimePoint = std::chrono::steady_clock::time_point;
    using Next = std::variant<std::string, RecvTimeout, RecvClosed>;
    DrainClock() = default;
    DrainClock(const DrainClock&) = delete;
    DrainClock& operator=(const DrainClock&) = delete;
    virtual ~DrainClock() = default;
    virtual TimePoint now() const;
    // The next line, waiting at most until `until` (without one, until the channel closes).
    virtual Next next_line(Receiver<std::string>& lines, std::optional<TimePoint> until);
    // Gives a stop that just ended the time to be counted before a deadline found passed is believed.
    virtual void before_second_look() const;
};
DrainClock& steady_drain_clock();

// What a session knows of its worker while it waits for answers: how to ask it to stop (no stop
// request without one) and how to tell its own lines from lines a test wrote.
struct StopWatch {
    std::atomic<int>* level = nullptr;
    WorkerProcess* worker = nullptr;
    bool asked = false;
    // The worker said it stopped before the run asked it to: taken once the run does ask.
    bool stop_offered = false;
    // The seal the worker stamps its lines with (empty: lines are not checked).
    std::string seal{};
    // Dropped lines shown to the user so far; past a few, only the log hears of them.
    std::size_t dropped_shown = 0;
    // The failure gate: failures counted over every session of the phase against the limit (0:
    // no gate); the queue whose lock guards the stop request.
    std::atomic<std::uint64_t>* failures = nullptr;
    std::uint64_t maxfail = 0;
    Scheduler* scheduler = nullptr;
    // Which of the worker's test tasks the drain reads the answers of, counted from 1 (0: unknown).
    std::uint64_t task = 0;

    // Passes the phase's stop request on to the worker, once.
    void poll();
    // Counts one failure against the limit, stopping the phase when it reaches it; true then.
    bool count_failure();
    // After a failing test on a gated worker: counts it, stops the phase at the limit, and tells
    // the worker whether to go on.
    void failed();
};

DrainOutcome drain_worker_results(Receiver<std::string>& lines, const std::vector<TestItemPtr>& items,
                                  std::uint64_t drain_secs, Sender<WorkerMessage>& tx, std::uint64_t session,
                                  StopWatch* stop = nullptr, DrainClock& clock = steady_drain_clock());
// True when the trimmed line was a diagnostic, a trace record or a message of another type.
bool dispatch_non_result(std::string_view line, Sender<WorkerMessage>& tx);
// False when the session must stop taking groups (the worker was killed, is gone or stopped).
// `stop_level` is the phase's stop request when the drain ended.
bool handle_drain_outcome(const DrainOutcome& outcome, const std::vector<TestItemPtr>& items, std::string_view module,
                          const std::vector<std::string>& process_fixture_names, std::uint64_t session,
                          WorkerProcess& worker, Sender<WorkerMessage>& tx, int stop_level = 0,
                          bool run_interrupted = false);
void warn_skipped_process_teardowns(const std::vector<std::string>& process_fixture_names, std::uint64_t session,
                                    std::string_view reason, Sender<WorkerMessage>& tx);
// How the tail drain ended: the worker said it is done (its teardowns are over), its output
// ended, or it was abandoned (the watchdog passed, or it printed past the tail cap).
enum class TailEnd { Done, Closed, Abandoned };
TailEnd drain_until_eof(Receiver<std::string>& lines, std::uint64_t drain_secs, Sender<WorkerMessage>& tx,
                        std::uint64_t session, StopWatch* stop = nullptr,
                        DrainClock& clock = steady_drain_clock());

inline constexpr std::size_t kTailCap = 1024;

}  // namespace vornale::execution
