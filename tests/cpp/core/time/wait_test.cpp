#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/time/wait.hpp"

using vornale::waits::capped_seconds;
using vornale::waits::kLongestWaitSecs;

// A configured wait of any size lands in the future of the steady clock: past the signed range it
// used to wrap to a negative count, and past about 9.2e9 seconds its nanoseconds overflowed.
TEST(Waits, EveryConfiguredWaitEndsInTheFuture) {
    const auto now = std::chrono::steady_clock::now();
    for (std::uint64_t secs : {std::uint64_t{1}, std::uint64_t{600}, kLongestWaitSecs, std::uint64_t{100'000'000'000},
                               std::uint64_t{std::numeric_limits<std::int64_t>::max()},
                               std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_GT(now + capped_seconds(secs), now) << secs;
    }
}

TEST(Waits, ShortWaitsAreKeptAndLongOnesHeld) {
    EXPECT_EQ(capped_seconds(0).count(), 0);
    EXPECT_EQ(capped_seconds(600).count(), 600);
    EXPECT_EQ(capped_seconds(kLongestWaitSecs + 1).count(), static_cast<std::int64_t>(kLongestWaitSecs));
    EXPECT_EQ(capped_seconds(std::numeric_limits<std::uint64_t>::max()).count(), static_cast<std::int64_t>(kLongestWaitSecs));
}
