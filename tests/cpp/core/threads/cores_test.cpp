#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "core/threads/cores.hpp"
#include "core/threads/pieces.hpp"

using vornale::threads::count_affinity_cores;
using vornale::threads::piece_count;
using vornale::threads::usable_cores;

namespace {

// Runs `body` on a thread pinned to the first `n` CPUs of this process's mask; false when the mask
// has fewer.
template <class Body>
bool on_pinned_thread(int n, Body body) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < n) return false;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
        if (!CPU_ISSET(cpu, &mine)) continue;
        CPU_SET(cpu, &pinned);
        ++taken;
    }
    bool ok = false;
    std::thread([&] {
        ok = sched_setaffinity(0, sizeof pinned, &pinned) == 0;
        if (ok) body();
    }).join();
    return ok;
}

}  // namespace

TEST(Cores, TheAffinityMaskNotTheMachine) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(count_affinity_cores(), static_cast<std::size_t>(CPU_COUNT(&mine)));
    EXPECT_EQ(usable_cores(), count_affinity_cores());

    std::size_t counted = 0;
    if (!on_pinned_thread(1, [&] { counted = count_affinity_cores(); })) GTEST_SKIP() << "cannot pin a thread";
    EXPECT_EQ(counted, 1u);
}

TEST(Cores, CountedOnceForTheWholeProcess) {
    const std::size_t before = usable_cores();
    std::size_t seen = 0;
    if (!on_pinned_thread(1, [&] { seen = usable_cores(); })) GTEST_SKIP() << "cannot pin a thread";
    EXPECT_EQ(seen, before) << "a pool on a pinned thread sizes itself from the same figure";
}

TEST(Cores, PiecesNeverOutnumberTheUsableCores) {
    EXPECT_EQ(piece_count(1'000'000, 1, SIZE_MAX), usable_cores());
}
