// Time the process spends stopped (Ctrl-Z then `fg`, SIGSTOP then SIGCONT) is no time of the run:
// a test's time-out, a worker's watchdog and a test's duration count without it.
#pragma once

#include <chrono>

namespace vornale::stopped {

// Starts counting stops in this process, once: where SIGTSTP still stops the process by default
// (Ctrl-Z), a handler of its own marks the stop's start before stopping it the same way, and counts
// the stop once continued. Async-signal-safe state only; later calls do nothing.
void watch() noexcept;

// Counts stops the process cannot see begin too (SIGSTOP): a SIGCONT handler adds each from the
// last mark. Only where the thread that runs tests is the one that takes the signals: a process
// whose continue lands on its main thread lets a signal sent with it (a hang-up's SIGHUP) go to
// another thread, where Python's handler does not wake a test that sleeps. `unwatch_continues`
// puts the process's own action back.
void watch_continues() noexcept;
void unwatch_continues() noexcept;

// While the process waits on others (a run's workers), a thread of its own looks at the clock every
// few milliseconds: a silence of every look of half a second or more is then a stop, counted by the
// first look that finds it, however late the thread that takes the continue runs its handler.
// Stops shorter than that are counted as above. Call both from one thread.
void start_ticking() noexcept;
void stop_ticking() noexcept;

// All the time this process spent stopped since `watch`.
std::chrono::nanoseconds total() noexcept;

// The steady clock without the time spent stopped; marks the process as running now (see `mark`).
std::chrono::steady_clock::time_point now() noexcept;

// The process runs now. A stop the process could not see begin (SIGSTOP from outside) counts from
// its last mark: whatever waits for a deadline marks as it wakes.
void mark() noexcept;

// Around a stop the process makes itself (the progress bar's Ctrl-Z): the stop is counted from
// `begins` to the continue.
void begins() noexcept;
void ended() noexcept;

// Stops the process as Ctrl-Z's default would, counted from its start to the continue; whatever
// action SIGTSTP had is back afterwards. Async-signal-safe: a SIGTSTP handler may call it.
void stop_by_default() noexcept;

}  // namespace vornale::stopped
