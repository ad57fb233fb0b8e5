// Handing a failure on: `if (!result) return pass_error(result);` gives the caller's own
// std::expected the error of one it called, moved rather than copied. The caller's error type may
// differ where it can be made from the callee's.
#pragma once

#include <expected>
#include <utility>

namespace vornale {

template <class T, class E>
std::unexpected<E> pass_error(std::expected<T, E>& failed) {
    return std::unexpected<E>(std::move(failed).error());
}

template <class T, class E>
std::unexpected<E> pass_error(const std::expected<T, E>& failed) {
    return std::unexpected<E>(failed.error());
}

}  // namespace vornale
