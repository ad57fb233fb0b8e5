// Work cut into pieces, each piece on a thread of its own, all of them done before the answer: no
// thread is left running afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "core/threads/cores.hpp"

namespace vornale::threads {

// How many pieces of at least `smallest` units `total` units make: at least one, at most `most` and
// no more than the process may use cores.
inline std::size_t piece_count(std::size_t total, std::size_t smallest, std::size_t most) {
    return std::clamp<std::size_t>(total / std::max<std::size_t>(1, smallest), 1,
                                   std::max<std::size_t>(1, std::min(most, usable_cores())));
}

// Runs piece(0) .. piece(n - 1): the first on the calling thread, each other one on a thread of its own
// (on the calling thread when no thread can be had). Returns when all are done; an exception a piece
// threw is thrown again here, the first by piece order.
template <class Piece>
void run_pieces(std::size_t n, Piece&& piece) {
    std::vector<std::exception_ptr> errors(n);
    auto guarded = [&](std::size_t k) {
        try {
            piece(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < n; ++k) {
        try {
            threads.emplace_back(guarded, k);
        } catch (const std::exception&) {
            guarded(k);
        }
    }
    if (n > 0) guarded(0);
    for (auto& t : threads) t.join();
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
}

// Calls each(0) .. each(n - 1) on as many threads as the cores, `n` / `smallest` and `most` allow,
// each thread taking the next index as it is done with one; returns when all are done (an exception
// thrown by `each` is thrown again here). Unlike a task library's pool, no thread outlives the call.
template <class Each>
void for_each_index(std::size_t n, std::size_t smallest, Each&& each, std::size_t most = SIZE_MAX) {
    std::atomic<std::size_t> next{0};
    run_pieces(piece_count(n, smallest, std::min(n, most)), [&](std::size_t) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) each(i);
    });
}

}  // namespace vornale::threads
