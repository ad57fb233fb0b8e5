// The checksum every cache entry carries of its own bytes: an entry whose bytes no longer give it is
// damaged and read as a miss. It is CRC-32 as zlib computes it (`zlib.crc32` in Python), so entries
// written here and checked by the Python loader, or the other way round, agree; it finds every
// flipped byte and every burst of damage up to 32 bits long.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornale::files {

// The checksum of `bytes` continued from `running` (the checksum of the bytes before them; 0 to
// start): checksum(b, checksum(a)) == checksum(a + b).
std::uint32_t checksum(std::string_view bytes, std::uint32_t running = 0) noexcept;

}  // namespace vornale::files
