#include "core/threads/cores.hpp"

#include <sched.h>

#include <cerrno>

#include <thread>

namespace vornale::threads {

std::size_t count_affinity_cores() noexcept {
    // The mask's size is not fixed: a machine with more CPUs than the default set holds needs a
    // larger one, so the set grows until the kernel accepts it.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (errno != EINVAL) break;
    }
    const unsigned machine = std::thread::hardware_concurrency();
    return machine > 0 ? machine : 1;
}

std::size_t usable_cores() noexcept {
    static const std::size_t cores = count_affinity_cores();
    return cores;
}

}  // namespace vornale::threads
