/*
 * Takes a worker's output lines out of memory shared with it and checks that the area is still
 * consistent. `create` sets the area up, and `take` then drains it: it loads the worker's
 * position, has `take_ring_lines` walk and clear the records before that position, publishes the
 * read position and compares the two. The cursor lives across calls, so a line split into parts
 * may be completed by a later one. `take_ring_lines` needs only a span and a cursor, not the
 * mapping.
 */
#include "execution/result_ring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "execution/worker_process.hpp"

namespace vornale::execution {

namespace {

constexpr std::string_view kTarget = "_vornale::worker_session";
constexpr std::size_t kRecordHead = 8;

// Builds the number from its highest byte down, so the result doesn't depend on the host's byte
// order: bytes 1, 2, 0, 0 give 513.
std::uint32_t load_u32(const std::byte* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint32_t>(at[i]);
    return v;
}

void store_u32(std::byte* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

// The acquire load keeps the reads of length and payload behind the mark, which the worker writes
// last.
std::uint8_t load_mark(std::byte* at) {
    return std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t*>(at)).load(std::memory_order_acquire);
}

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16.
std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

std::expected<void, std::string> take_ring_lines(std::span<std::byte> data, RingCursor& cursor,
                                                 std::vector<std::string>& out, std::uint64_t limit) {
    const std::size_t size = data.size();
    // A size divisible by 8 keeps every record start aligned, with at least a record head's room
    // before the end; the length check below relies on that to subtract without wrapping round.
    if (size < 2 * kRecordHead || size % 8 != 0) return std::unexpected(fmt::format("a results area of {} bytes", size));
    while (cursor.pos < limit) {
        const std::size_t at = static_cast<std::size_t>(cursor.pos % size);
        std::byte* record = data.data() + at;
        const std::uint8_t mark = load_mark(record);
        if (mark == kRingEmpty) return {};
        if (mark == kRingWrap) {
            // Clears the whole tail, as a later record may start at any 8-byte step in it. With 64
            // bytes and `at` 48, the position grows by 16 and the next record is read at 0.
            std::memset(record, 0, size - at);
            cursor.pos += size - at;
            continue;
        }
        if (mark != kRingLine && mark != kRingPart)
            return std::unexpected(fmt::format("unknown record mark {} at position {}", mark, cursor.pos));
        const std::size_t len = load_u32(record + 4);
        if (len > size - at - kRecordHead)
            return std::unexpected(
                fmt::format("a record of {} bytes at position {} runs past the end of the area", len, cursor.pos));
        std::string_view payload(reinterpret_cast<const char*>(record + kRecordHead), len);
        // Checked before the cursor or the record changes, so an error leaves both as they were. A
        // part may lack the newline.
        if (mark == kRingLine && (payload.empty() || payload.back() != '\n'))
            return std::unexpected(fmt::format("the line at position {} does not end with a newline", cursor.pos));
        // Only the first kMaxLineBytes of a line are kept, as on the pipe.
        if (cursor.partial.size() < kMaxLineBytes)
            cursor.partial.append(payload.substr(0, std::min(payload.size(), kMaxLineBytes - cursor.partial.size())));
        cursor.partial_len += len;
        std::memset(record, 0, kRecordHead + padded(len));
        cursor.pos += kRecordHead + padded(len);
        if (mark == kRingLine) {
            if (cursor.partial_len > kMaxLineBytes) {
                log::warn(kTarget, "Worker stdout line exceeds 10485760 bytes — truncating",
                          {{"len", std::to_string(cursor.partial_len)}});
            }
            out.push_back(std::exchange(cursor.partial, std::string()));
            cursor.partial_len = 0;
        }
    }
    return {};
}

std::shared_ptr<ResultRing> ResultRing::create(std::size_t data_bytes) {
    if (data_bytes % 8 != 0 || data_bytes > 0xFFFFFFFFu) return nullptr;
    int fd = ::memfd_create("vornale-results", MFD_CLOEXEC);
    if (fd < 0) {
        log::debug(kTarget, "no shared results area; the worker answers on its pipe", {{"error", std::strerror(errno)}});
        return nullptr;
    }
    // The worker finds it under kResultRingFd; a descriptor at that number already would not be
    // handed over by the spawn (a duplicate onto itself keeps close-on-exec).
    if (fd <= kResultRingFd) {
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::close(fd);
        if (high < 0) return nullptr;
        fd = high;
    }
    const std::size_t total = kRingHeaderBytes + data_bytes;
    // The file grows with zero bytes, so every mark starts as `kRingEmpty` and both positions as
    // 0.
    if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    auto* head = static_cast<std::byte*>(base);
    std::memcpy(head, "VRNLRING", 8);
    store_u32(head + 8, kRingVersion);
    store_u32(head + 12, static_cast<std::uint32_t>(data_bytes));
    return std::shared_ptr<ResultRing>(new ResultRing(base, data_bytes, fd));
}

ResultRing::~ResultRing() {
    close_fd();
    ::munmap(base_, kRingHeaderBytes + data_bytes_);
}

// The mapping outlives the descriptor, so `take` still works afterwards; a second call does
// nothing.
void ResultRing::close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, std::string> ResultRing::take(std::vector<std::string>& out) {
    // Read before the records: every record before this position is complete by now.
    auto* written_pos = reinterpret_cast<std::uint64_t*>(static_cast<std::byte*>(base_) + 24);
    const std::uint64_t written = std::atomic_ref<std::uint64_t>(*written_pos).load(std::memory_order_acquire);
    // Nothing past the worker's place is read: a mark there is no record of the worker's yet.
    auto taken = take_ring_lines(data(), cursor_, out, written);
    // The records are zeroed before the worker may write there again.
    auto* read_pos = reinterpret_cast<std::uint64_t*>(static_cast<std::byte*>(base_) + 16);
    // Published even after an error: the cursor then stands behind the last good record, and the
    // lines before it are already in `out`.
    std::atomic_ref<std::uint64_t>(*read_pos).store(cursor_.pos, std::memory_order_release);
    if (!taken) return taken;
    if (written < written_)
        return std::unexpected(fmt::format("the worker's place went back from position {} to {}", written_, written));
    written_ = written;
    // Every record up to the worker's place is whole: the reader stops exactly there, or the area
    // no longer holds what the worker wrote.
    if (written > cursor_.pos)
        return std::unexpected(fmt::format(
            "the worker wrote up to position {}, but the area holds its lines only up to position {}", written,
            cursor_.pos));
    // Reached when a record starts before the limit but its length carries past it: with `written`
    // 96, one at 80 holding 20 bytes ends at 112.
    if (written < cursor_.pos)
        return std::unexpected(fmt::format(
            "the area's records run up to position {}, past the worker's place at position {}", cursor_.pos, written));
    return taken;
}

}  // namespace vornale::execution
