#pragma once

#include <cstdint>

namespace vornale {

// The process exit status. Reporters answer kNoOpinion when they have no say in it.
using ExitCode = std::uint8_t;

namespace exit_code {
inline constexpr ExitCode kSuccess = 0;
inline constexpr ExitCode kTestsFailed = 1;
inline constexpr ExitCode kInterrupted = 2;
inline constexpr ExitCode kCollectionError = 3;
inline constexpr ExitCode kUsageError = 4;
inline constexpr ExitCode kNoOpinion = 255;
}  // namespace exit_code

// A single reporter's answer as an exit status: "no opinion" reads as success.
constexpr ExitCode status_of(ExitCode reporter_answer) {
    return reporter_answer == exit_code::kNoOpinion ? exit_code::kSuccess : reporter_answer;
}

}  // namespace vornale
