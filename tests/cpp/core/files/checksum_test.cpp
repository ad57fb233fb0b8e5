/*
 * Holds checksum to known CRC-32 values and to two properties of the sum: it can be carried on
 * from one piece of the data to the next, and a single changed bit shows in it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/files/checksum.hpp"

using vornale::files::checksum;

namespace {

struct Known {
    const char* name;
    std::string bytes;
    std::uint32_t sum;
};

// The values zlib.crc32 gives: the Python loader checks entries this side writes.
TEST(Checksum, AgreesWithZlib) {
    const Known cases[] = {
        {"empty", "", 0x00000000u},
        {"check string", "123456789", 0xCBF43926u},
        {"shorter than a step", "abc", 0x352441C2u},
        {"several steps and a tail", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {"NUL bytes", std::string(32, '\0'), 0x190A55ADu},
    };
    for (const auto& c : cases) EXPECT_EQ(checksum(c.bytes), c.sum) << c.name;
}

TEST(Checksum, ContinuesAcrossPieces) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // The sum of the first part is the starting value for the second. The cuts at 0 and at
    // text.size() make one part empty, so an empty piece must leave a running sum unchanged.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
        EXPECT_EQ(checksum(text.substr(cut), checksum(text.substr(0, cut))), checksum(text)) << cut;
}

// Damage anywhere, to any bit, changes the sum.
TEST(Checksum, EveryFlippedBitChangesIt) {
    std::string text;
    // The narrowing cast wraps past 255, so 7 * 37 = 259 is stored as 3 and the bytes stay varied.
    for (int i = 0; i < 100; ++i) text += static_cast<char>(i * 37);
    const std::uint32_t sum = checksum(text);
    for (std::size_t at = 0; at < text.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = text;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            EXPECT_NE(checksum(damaged), sum) << at << ":" << bit;
        }
}

}  // namespace
