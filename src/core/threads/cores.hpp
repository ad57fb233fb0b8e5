// How many cores this process may run on: the size of its CPU affinity mask (what `taskset`, a
// container's cpuset or a CI runner's pinning leave it), not the machine's count. Every pool of the
// run sizes itself from this one figure.
#pragma once

#include <cstddef>

namespace vornale::threads {

// Counted once, on first use; at least 1.
std::size_t usable_cores() noexcept;

// The calling thread's affinity mask as it is now; at least 1. For tests, and for `usable_cores`.
std::size_t count_affinity_cores() noexcept;

}  // namespace vornale::threads
