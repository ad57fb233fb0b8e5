// Waits measured in whole seconds from the configuration, turned into clock durations that cannot
// overflow. A steady clock counts nanoseconds in 64 bits (about 292 years); a configured wait of
// more seconds than that, or one above the signed range, must still mean "a very long wait", never
// a deadline that wrapped into the past.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vornale::waits {

// About 31 years: longer than any run, and far below where a deadline would overflow.
inline constexpr std::uint64_t kLongestWaitSecs = 1'000'000'000;

// `secs` as a duration, held at kLongestWaitSecs.
constexpr std::chrono::seconds capped_seconds(std::uint64_t secs) noexcept {
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, kLongestWaitSecs)));
}

}  // namespace vornale::waits
