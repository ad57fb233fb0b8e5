#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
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

TEST(Cores, RunnableProcessesReadFromTheKernelsLoadLine) {
    using vornale::threads::parse_runnable;
    struct Case {
        const char* text;
        std::optional<std::size_t> runnable;
    };
    const Case cases[] = {
        {"0.21 1.86 3.70 2/345 12345\n", 2},
        {"5.50 2.80 3.29 7/178 12950", 7},
        {"0.00 0.00 0.00 1/1 1", 1},
        {"0.00  0.00 0.00 13/900 4", 13},  // a wider gap between fields
        {"0.21 1.86 3.70", std::nullopt},
        {"0.21 1.86 3.70 2", std::nullopt},  // no total
        {"0.21 1.86 3.70 /345 1", std::nullopt},
        {"0.21 1.86 3.70 x/345 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_runnable(c.text), c.runnable) << c.text;
}

TEST(Cores, BusyCoresAreTheOtherProcessesShareOfTheCoresThisOneMayUse) {
    using vornale::threads::busy_of;
    struct Case {
        std::size_t usable, online, others, busy;
    };
    const Case cases[] = {
        {8, 8, 0, 0},    // an idle machine
        {8, 8, 1, 0},    // one task now and then: a machine at rest
        {2, 2, 1, 0},
        {2, 2, 2, 2},    // two: a 2-core runner busy with another job
        {8, 8, 6, 6},    // six processes spinning beside the run
        {8, 8, 20, 8},   // more than there are cores: all of them
        {2, 8, 8, 2},    // pinned to 2 of 8: the others spread over the machine
        {2, 8, 3, 0},    // 3 processes on 8 CPUs leave most of the run's 2 free
        {4, 64, 40, 2},  // a container's cpuset on a large host
        {0, 8, 3, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(busy_of(c.usable, c.online, c.others), c.busy) << c.usable << " " << c.online << " " << c.others;
}

TEST(Cores, ATasksStateFollowsTheLastParenthesisOfItsName) {
    using vornale::threads::parse_task_state;
    EXPECT_EQ(parse_task_state("1234 (python3.14) R 1 1234 1234 0"), 'R');
    EXPECT_EQ(parse_task_state("1234 (vornale) S 1 1234"), 'S');
    // A thread may name itself anything, spaces and parentheses included.
    EXPECT_EQ(parse_task_state("77 (a) R (b)) S 1 77"), 'S');
    EXPECT_EQ(parse_task_state("77 (pool 3) R 1"), 'R');
    EXPECT_EQ(parse_task_state("77 (cut"), '\0');
    EXPECT_EQ(parse_task_state("77 (cut)"), '\0');
    EXPECT_EQ(parse_task_state(""), '\0');
}
