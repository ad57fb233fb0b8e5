// Time the process spends stopped (Ctrl-Z then `fg`, SIGSTOP then SIGCONT) is no time of the run:
// a test's time-out, a worker's watchdog and a test's duration count without it.
#pragma once

#include <chrono>

namespace vornale::stopped {

// Starts counting stops in this process, once: a SIGCONT handler adds each stop to the total, and
// where SIGTSTP still stops the process by default a handler of its own marks the stop's start
// before stopping it the same way. Async-signal-safe state only; later calls do nothing.
void watch() noexcept;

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

}  // namespace vornale::stopped
