// Memory shared with one worker, into which it writes its protocol lines without a system call
// each. The run keeps the memory, so every line the worker finished writing is still there when
// the worker dies; its standard output only wakes the reader (an empty line).
//
// Layout: a 64-byte header (the magic "VRNLRING", the version and the size of the data area as
// 32-bit little-endian numbers, then the run's read position as a 64-bit number), then the data
// area. The worker writes records at 8-byte aligned positions that only grow (the place in the area
// is the position modulo its size): a mark byte, three bytes of padding, the payload's length (32
// bits) and the payload, padded to 8 bytes. The mark is written last; 0 means nothing is there yet.
// A line longer than a record may hold is split into parts, the last of which ends with the line's
// newline. A record that does not fit before the end of the area is preceded by a wrap mark and
// written at its start. The run zeroes every record it took before it moves its read position
// on, and the worker never writes past the read position plus the size of the area. After each
// record, and before it waits for room, the worker sets the position it has written up to (64 bits,
// after the read position). The run reads records only up to that position: what lies beyond it is
// not the worker's yet, whatever its marks say (code under test may write there, and the worker writes
// over it). A reader that finds less than that position in the area, records that run past it, or
// sees it go back, knows the area out of step with the worker (code under test wrote over it), and
// that the answers it waits for will never come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vornale::execution {

// The descriptor under which a worker finds the area.
inline constexpr int kResultRingFd = 3;
inline constexpr std::size_t kRingHeaderBytes = 64;
inline constexpr std::uint32_t kRingVersion = 1;
inline constexpr std::size_t kRingDataBytes = std::size_t{1} << 20;

enum RingMark : std::uint8_t { kRingEmpty = 0, kRingLine = 1, kRingWrap = 2, kRingPart = 3 };

// Where the run reads in the area, and the line whose parts it has taken so far.
struct RingCursor {
    std::uint64_t pos = 0;
    std::string partial;
    // The line's length as written (parts past the kept bytes are counted, not kept).
    std::size_t partial_len = 0;
};

// Takes every complete line at the cursor into `out` (each with its newline) and zeroes the records
// it took; no record at or past `limit` is read. An error describes damaged records: the cursor then
// stays before them.
std::expected<void, std::string> take_ring_lines(std::span<std::byte> data, RingCursor& cursor,
                                                 std::vector<std::string>& out,
                                                 std::uint64_t limit = UINT64_MAX);

class ResultRing {
public:
    // A new area of `data_bytes` (a multiple of 8), or nothing when the system cannot provide one
    // (the worker then writes to its standard output as before).
    static std::shared_ptr<ResultRing> create(std::size_t data_bytes = kRingDataBytes);
    ResultRing(const ResultRing&) = delete;
    ResultRing& operator=(const ResultRing&) = delete;
    ~ResultRing();

    // The descriptor the worker inherits; the run closes its own once the worker has started.
    int fd() const { return fd_; }
    void close_fd();
    // Takes the lines the worker has finished since the last call and publishes the read position.
    std::expected<void, std::string> take(std::vector<std::string>& out);
    std::span<std::byte> data() const { return {static_cast<std::byte*>(base_) + kRingHeaderBytes, data_bytes_}; }

private:
    ResultRing(void* base, std::size_t data_bytes, int fd) : base_(base), data_bytes_(data_bytes), fd_(fd) {}
    void* base_;
    std::size_t data_bytes_;
    int fd_;
    RingCursor cursor_;
    std::uint64_t written_ = 0;  // the worker's position as last seen
};

}  // namespace vornale::execution
