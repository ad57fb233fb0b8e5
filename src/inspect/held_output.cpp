/*
 * Swaps descriptors 1 and 2 between their original targets and two memory files. capture opens the
 * four descriptors this needs and switches to the memory files, pause and resume switch back and
 * forth while active_ is set, and release switches back, copies the held text out and closes all
 * four. The swap is made on the descriptors themselves, so it covers the whole process, whichever
 * thread or library writes.
 */
#include "inspect/held_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vornale::inspect {

namespace {

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Copies a memory file from its start to `to`; a reader that went away ends the copy.
void replay(int from, int to) {
    // The write offset is shared with the duplicate the text was written through, so without this
    // the read would start at the end.
    if (::lseek(from, 0, SEEK_SET) < 0) return;
    char chunk[65536];
    while (true) {
        ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, chunk + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += w;
        }
    }
}

}  // namespace

HeldOutput::~HeldOutput() { release(); }

std::expected<int, std::string> HeldOutput::terminal_fd() {
    // Asking for 3 or higher keeps the duplicate off the standard descriptors, even if one of them
    // is closed.
    int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(os_error("cannot duplicate standard output"));
    return fd;
}

std::expected<void, std::string> HeldOutput::capture() {
    if (active_) return {};
    saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    held_out_ = ::memfd_create("vornale-inspect-stdout", MFD_CLOEXEC);
    held_err_ = ::memfd_create("vornale-inspect-stderr", MFD_CLOEXEC);
    if (saved_out_ < 0 || saved_err_ < 0 || held_out_ < 0 || held_err_ < 0) {
        // Built before the closes, which may overwrite errno.
        auto error = os_error("cannot hold the output while the inspector runs");
        close_fd(saved_out_);
        close_fd(saved_err_);
        close_fd(held_out_);
        close_fd(held_err_);
        return std::unexpected(error);
    }
    active_ = true;
    resume();
    return {};
}

void HeldOutput::pause() {
    if (!active_) return;
    // Text still in stdio buffers belongs to the memory files; flushed after the switch, it would
    // land on the terminal.
    std::fflush(nullptr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
}

void HeldOutput::resume() {
    if (!active_) return;
    std::fflush(nullptr);
    ::dup2(held_out_, STDOUT_FILENO);
    ::dup2(held_err_, STDERR_FILENO);
}

void HeldOutput::release() {
    if (!active_) return;
    // Must come before active_ is cleared, since pause does nothing once it is false.
    pause();
    active_ = false;
    replay(held_out_, STDOUT_FILENO);
    replay(held_err_, STDERR_FILENO);
    close_fd(saved_out_);
    close_fd(saved_err_);
    close_fd(held_out_);
    close_fd(held_err_);
}

}  // namespace vornale::inspect
