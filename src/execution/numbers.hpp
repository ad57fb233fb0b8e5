// Float to unsigned conversions with the rules the scheduler's figures use.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vornale::execution {

// Truncates toward zero; NaN and negative values give 0, values beyond the range its maximum.
inline std::uint64_t saturating_u64(double value) noexcept {
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

}  // namespace vornale::execution
