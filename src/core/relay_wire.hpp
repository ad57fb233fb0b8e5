// What the run and the relay's program (`vornale-relay`) agree on: the messages the run sends, and how
// the program is told its descriptors.
//
// The program's arguments: the message pipe's read end, the answer pipe's write end, the descriptor
// the progress bar is drawn on (-1 for none), then four numbers per channel: the channel's read end,
// the run's output it is copied to, 1 when the read end is a pseudo-terminal's master side (else 0),
// 1 when that output shows the bar (else 0). It answers a failure to start with a non-zero status.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vornale::console::relay_wire {

// Messages from the run to the relay: a kind byte, the payload's length (4 bytes, little-endian), the
// payload.
enum Kind : char {
    kBar = 'W',   // bytes the progress bar writes on standard error
    kSync = 'S',  // copy out what waits, then answer with one byte
    kQuit = 'Q',  // copy out what waits, leave the screen as the bar left it, answer and end
    kHold = 'H',  // clear the bar, give the cursor back after the unended line, then answer
};

constexpr std::size_t kHeaderSize = 5;

// The program's file name, beside the package's Python files.
constexpr std::string_view kProgram = "vornale-relay";

// Writes all of `bytes`; false when `fd` refused them (a closed pipe, a full disk).
inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace vornale::console::relay_wire
