#include <gtest/gtest.h>

#include <cstdint>

#include "core/files/stamp.hpp"

using vornale::files::FileStamp;
using vornale::files::stamp_settled;

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

struct SettledCase {
    const char* name;
    std::uint64_t time_ns;   // both the modification and the status-change time
    std::uint64_t clock_ns;  // the clock read after the stamp was taken
    bool settled;
};

// A stamp is trusted only once the clock has passed the step its file system cuts times to, judged
// from the time itself.
TEST(StampSettled, WaitsOutTheTimestampResolution) {
    const std::uint64_t t = 1'700'000'000ULL * kSecond;
    const SettledCase cases[] = {
        {"nanosecond time, clock in the same tick", t + 123'456'789, t + 123'456'789, false},
        {"nanosecond time, clock one tick on", t + 123'456'789, t + 123'456'790, true},
        {"millisecond time, clock within the millisecond", t + 5'000'000, t + 5'900'000, false},
        {"millisecond time, clock a millisecond on", t + 5'000'000, t + 6'000'000, true},
        {"whole-second time, clock within the second", t, t + 900'000'000, false},
        {"whole-second time, clock the next second", t, t + kSecond, false},
        {"whole-second time, clock two seconds on", t, t + 2 * kSecond, true},
        {"time after the clock", t + 10, t, false},
    };
    for (const auto& c : cases) {
        FileStamp stamp{10, c.time_ns, c.time_ns};
        EXPECT_EQ(stamp_settled(stamp, c.clock_ns), c.settled) << c.name;
    }
}

TEST(StampSettled, BothTimesMustBeSettled) {
    const std::uint64_t t = 1'700'000'000ULL * kSecond + 123'456'789;
    EXPECT_FALSE(stamp_settled(FileStamp{1, t, t + kSecond}, t + 10)) << "status change after the clock";
    EXPECT_FALSE(stamp_settled(FileStamp{1, t - t % kSecond, t}, t + 10)) << "whole-second modification time";
    EXPECT_TRUE(stamp_settled(FileStamp{1, t - 5, t}, t + 10));
}

}  // namespace
