// What the run and the relay's program (`vornale-relay`) agree on: the messages the run sends, and how
// the program is told its descriptors.
//
// The program's arguments: the message socket, the descriptor the program answers on (the same
// socket), the descriptor the progress bar is drawn on (-1 for none), then four numbers per channel:
// the channel's read end, the run's output it is copied to, 1 when the read end is a pseudo-terminal's
// master side (else 0), 1 when that output shows the bar (else 0). It answers a failure to start with
// a non-zero status.
//
// The run's token is no argument: a command line (and an environment) is there for any local user to
// read, and a test that learnt the token could end the relay with a message of its own. The run sends
// it as the socket's first datagram, the token alone, before the program starts; the program takes it
// from there before anything else.
//
// Messages travel on a socket that keeps their bounds (SOCK_SEQPACKET), each one datagram: a kind
// byte, the run's token, a sequence number (4 bytes, little-endian), the payload. Code under test
// shares the run's process and may write into any descriptor it finds there; what it writes arrives
// as a datagram of its own without the token, and is dropped whole. It can never hold up or shift
// the messages of the run. The relay answers a sync, hold or quit with the message's sequence number.
#pragma once

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornale::console::relay_wire {

enum Kind : char {
    kBar = 'W',      // bytes the progress bar writes on standard error (the last part of them)
    kBarPart = 'w',  // a part of such bytes, more to come
    kSync = 'S',     // copy out what waits, then answer
    kQuit = 'Q',     // copy out what waits, leave the screen as the bar left it, answer and end
    kHold = 'H',     // clear the bar, give the cursor back after the unended line, then answer
};

// The payload of a hold when the test reads the terminal itself, which it wrote its prompt to after
// the bar's frame: the prompt stays, and the cursor after it.
constexpr std::string_view kPromptOnTerminal = "t";

constexpr std::size_t kTokenSize = 8;
using Token = std::array<unsigned char, kTokenSize>;
constexpr std::size_t kSequenceSize = 4;
constexpr std::size_t kHeaderSize = 1 + kTokenSize + kSequenceSize;
// The most payload one datagram carries: longer bar output is sent in parts.
constexpr std::size_t kMaxPayload = 32 * 1024;

// The program's file name, beside the package's Python files.
constexpr std::string_view kProgram = "vornale-relay";

inline void put_sequence(std::string& out, std::uint32_t sequence) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((sequence >> (8 * i)) & 0xff));
}

inline std::uint32_t get_sequence(std::string_view bytes) {
    std::uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i) sequence |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return sequence;
}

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
