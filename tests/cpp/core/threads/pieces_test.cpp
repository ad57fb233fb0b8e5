/*
 * Checks that piece_count stays between one and the cap it is given, and that run_pieces calls its
 * body once for each index, lets the other pieces finish when some throw, and then rethrows the
 * error of the lowest index.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threads/pieces.hpp"

using vornale::threads::piece_count;
using vornale::threads::run_pieces;

TEST(Pieces, CountsAtLeastOneAndNoMoreThanAsked) {
    EXPECT_EQ(piece_count(0, 10, 8), 1u);
    EXPECT_EQ(piece_count(5, 10, 8), 1u);
    EXPECT_EQ(piece_count(100, 0, 1), 1u);
    EXPECT_LE(piece_count(1000, 10, 3), 3u);
    EXPECT_GE(piece_count(1000, 10, 3), 1u);
}

TEST(Pieces, EveryPieceRunsOnceAndTheFirstErrorByOrderComesBack) {
    std::vector<std::atomic<int>> runs(7);
    run_pieces(runs.size(), [&](std::size_t k) { ++runs[k]; });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    run_pieces(0, [](std::size_t) { FAIL() << "no piece to run"; });

    std::atomic<int> finished{0};
    try {
        run_pieces(5, [&](std::size_t k) {
            // Of the indices 0 to 4, pieces 2 and 4 throw before the increment, so 0, 1 and 3
            // bring finished to 3.
            if (k == 2 || k == 4) throw std::runtime_error("piece " + std::to_string(k));
            ++finished;
        });
        FAIL() << "the error was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "piece 2");
    }
    EXPECT_EQ(finished.load(), 3);  // the others still ran to their end
}
