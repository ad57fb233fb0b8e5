/*
 * Holds the duplicated streams in two globals, which take() fills and every writer reaches through
 * out() and err(), with stdout and stderr as the fallback. Ordinary output first syncs the relay,
 * while messages for standard error go through the progress bar when there is one.
 * restore_standard() uses the same duplicates to repair descriptors 1 and 2.
 */
#include "core/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <mutex>

#include "core/progress_handle.hpp"
#include "core/relay.hpp"

namespace vornale::console {

namespace {

// Above the descriptors tests and libraries commonly pick by number.
constexpr int kFirstDuplicate = 10;

// The stream owns the descriptor, so closing the stream closes both. A null stream means that
// there is no duplicate.
struct Duplicate {
    std::FILE* stream = nullptr;
    int fd = -1;
};

Duplicate g_out;
Duplicate g_err;

// Unbuffered, as the interpreter leaves C's own stdout and stderr: text reaches the descriptor in
// the order it is written, between a test's own prints.
Duplicate duplicate(int fd, const char* mode) {
    // Takes the lowest free number from kFirstDuplicate up; close-on-exec keeps the copy out of
    // programs started later.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstDuplicate);
    if (copy < 0) return {};
    std::FILE* stream = ::fdopen(copy, mode);
    // A failed fdopen leaves the descriptor open, so it has to be closed by hand.
    if (!stream) {
        ::close(copy);
        return {};
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return {stream, copy};
}

void release(Duplicate& d) {
    if (d.stream) std::fclose(d.stream);  // closes the descriptor too
    d = {};
}

// Compares device and inode. A closed descriptor makes fstat fail and counts as different, which
// lets put_back repair it.
bool same_file(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void put_back(const Duplicate& d, int standard, std::FILE* plain) {
    if (d.fd < 0 || same_file(d.fd, standard)) return;
    // Text still buffered belongs to wherever the descriptor points now, so it must leave before
    // the switch.
    std::fflush(plain);
    ::dup2(d.fd, standard);
}

}  // namespace

// Closes the earlier streams, so a pointer or descriptor obtained from out() or err() before this
// call must not be used after it.
void take() {
    if (g_out.stream) std::fflush(g_out.stream);
    release(g_out);
    release(g_err);
    std::fflush(stdout);
    std::fflush(stderr);
    g_out = duplicate(STDOUT_FILENO, "w");
    g_err = duplicate(STDERR_FILENO, "w");
}

std::FILE* out() noexcept { return g_out.stream ? g_out.stream : stdout; }
std::FILE* err() noexcept { return g_err.stream ? g_err.stream : stderr; }
int out_fd() noexcept { return g_out.stream ? g_out.fd : STDOUT_FILENO; }
int err_fd() noexcept { return g_err.stream ? g_err.fd : STDERR_FILENO; }

void print_err(std::string_view text) noexcept {
    std::shared_ptr<BarSink> bar;
    {
        // The lock covers only the copy of the shared pointer. The copy keeps the bar alive while
        // print_above runs without the lock.
        auto handle = progress_handle();
        std::lock_guard lock(handle->mutex);
        bar = handle->bar;
    }
    if (!bar) {
        write_err(text);
        return;
    }
    while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    bar->print_above(text);
}

bool can_redraw(int fd) noexcept {
    if (::isatty(fd) != 1) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::string_view(term) == "dumb");
}

void write_out(std::string_view text) noexcept {
    sync_relay();  // what tests printed before goes out first
    std::FILE* stream = out();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void write_err(std::string_view text) noexcept {
    std::FILE* stream = err();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void restore_standard() noexcept {
    stop_relay();
    if (g_out.stream) std::fflush(g_out.stream);
    put_back(g_out, STDOUT_FILENO, stdout);
    put_back(g_err, STDERR_FILENO, stderr);
}

}  // namespace vornale::console
