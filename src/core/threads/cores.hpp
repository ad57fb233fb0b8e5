// How many cores this process may run on: the size of its CPU affinity mask (what `taskset`, a
// container's cpuset or a CI runner's pinning leave it), not the machine's count. Every pool of the
// run sizes itself from this one figure. How many of them other work keeps busy as the run starts
// is read apart: what a run starts ahead of what it knows takes only the free ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vornale::threads {

// Counted once, on first use; at least 1.
std::size_t usable_cores() noexcept;

// The calling thread's affinity mask as it is now; at least 1. For tests, and for `usable_cores`.
std::size_t count_affinity_cores() noexcept;

// Takes one reading of how many tasks other than this process's own threads are runnable
// machine-wide now. The run takes one as its set-up begins and one as it ends, before it starts
// threads or processes of its own: the lesser counts, so that a task that ran for an instant beside
// one reading is not taken for load. `free_cores` reads once itself only where none was taken.
void note_load() noexcept;

// The usable cores that other work does not keep busy, at least 1: what work started ahead of what
// the run knows may take. Settled on first use, from the readings taken as the run set up (one is
// taken then where there are none: later, the run's own processes would count as load).
// `VORNALE_BUSY_CORES` sets how many are busy instead of the reading (0: every usable core is free).
std::size_t free_cores() noexcept;

// The usable cores counted busy: `usable_cores() - free_cores()`.
inline std::size_t busy_cores() noexcept { return usable_cores() - free_cores(); }

// The count of runnable processes in the text of /proc/loadavg (its fourth field, "running/total"),
// or nothing when the text is not of that form.
std::optional<std::size_t> parse_runnable(std::string_view loadavg) noexcept;

// The state letter of one task in the text of its /proc stat file ('R' running or runnable), or NUL
// when the text is not of that form.
char parse_task_state(std::string_view stat) noexcept;

// How many of `usable` cores the `others` processes runnable beside this one keep busy on a machine
// of `online` CPUs: all of theirs where this process may use every CPU, else their share of the
// machine spread evenly. At most `usable`; none for a single task, which a machine at rest runs now
// and then.
std::size_t busy_of(std::size_t usable, std::size_t online, std::size_t others) noexcept;

}  // namespace vornale::threads
