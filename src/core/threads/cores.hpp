// How many cores this process may run on: the size of its CPU affinity mask (what `taskset`, a
// container's cpuset or a CI runner's pinning leave it), not the machine's count. Every pool of the
// run sizes itself from this one figure. How many of them other work keeps busy as the run starts
// is read apart: the run's own threads use every usable core, its workers only the free ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vornale::threads {

// Counted once, on first use; at least 1.
std::size_t usable_cores() noexcept;

// The calling thread's affinity mask as it is now; at least 1. For tests, and for `usable_cores`.
std::size_t count_affinity_cores() noexcept;

// Takes one reading of how many processes are runnable machine-wide now. The run takes one as it
// starts and `free_cores` one more when first asked: the lesser of them counts, so that a process
// that ran for an instant beside one reading is not taken for load.
void note_load() noexcept;

// The usable cores that other work does not keep busy, at least 1: what the run's workers may count
// on. Settled on first use, which must come before the run starts any process of its own (each
// would count as load). `VORNALE_BUSY_CORES` sets how many are busy instead of the reading (0:
// every usable core is free).
std::size_t free_cores() noexcept;

// The usable cores counted busy: `usable_cores() - free_cores()`.
inline std::size_t busy_cores() noexcept { return usable_cores() - free_cores(); }

// The count of runnable processes in the text of /proc/loadavg (its fourth field, "running/total"),
// or nothing when the text is not of that form.
std::optional<std::size_t> parse_runnable(std::string_view loadavg) noexcept;

// How many of `usable` cores the `others` processes runnable beside this one keep busy on a machine
// of `online` CPUs: all of theirs where this process may use every CPU, else their share of the
// machine spread evenly. At most `usable`.
std::size_t busy_of(std::size_t usable, std::size_t online, std::size_t others) noexcept;

}  // namespace vornale::threads
