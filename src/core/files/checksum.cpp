/*
 * Computes a CRC-32 that can be carried from call to call: eight bytes per step through tables
 * built at compile time, then singly for the last seven or fewer.
 */
#include "core/files/checksum.hpp"

#include <array>
#include <cstring>

namespace vornale::files {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;  // reflected, as zlib's

// Eight tables, so that eight bytes are taken per step (slicing by eight): a large cache entry is
// checked at the speed it is read.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Entry 128 shifts down to 1 in seven rounds; the eighth turns it into 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][i] = c;
    }
    // t[s][i] is t[0][i] advanced over s zero bytes, so each row needs the one before it.
    for (std::size_t i = 0; i < 256; ++i)
        for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}

constexpr Tables kTables = make_tables();

std::uint32_t load_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t checksum(std::string_view bytes, std::uint32_t running) noexcept {
    // Undoes the final inversion of the call before, so chaining works; empty input gives
    // `running` back.
    std::uint32_t c = ~running;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    while (n >= 8) {
        const std::uint32_t low = load_le32(p) ^ c;
        const std::uint32_t high = load_le32(p + 4);
        // The table number is the count of bytes still to follow in this step: seven after p[0],
        // none after p[7].
        c = kTables[7][low & 0xff] ^ kTables[6][(low >> 8) & 0xff] ^ kTables[5][(low >> 16) & 0xff] ^
            kTables[4][low >> 24] ^ kTables[3][high & 0xff] ^ kTables[2][(high >> 8) & 0xff] ^
            kTables[1][(high >> 16) & 0xff] ^ kTables[0][high >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = kTables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    return ~c;
}

}  // namespace vornale::files
