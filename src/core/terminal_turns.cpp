#include "core/terminal_turns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

namespace vornale::console {

namespace {

constexpr int kMostThreads = 256;

volatile sig_atomic_t g_stop_asked = 0;
struct sigaction g_previous {};

volatile sig_atomic_t g_watching = 0;

extern "C" void note_stop_key(int) { g_stop_asked = 1; }

// A process forked while the watch lives (a test's multiprocessing child) has no bar and no thread to
// take the request: Ctrl-Z stops it as it would have.
extern "C" void stop_keys_in_child() {
    if (g_watching) ::sigaction(SIGTSTP, &g_previous, nullptr);
    g_watching = 0;
}

// One thread's system call, as /proc shows it: its number and first argument, or nothing while the
// thread runs or waits outside a system call.
struct Call {
    long number = -1;
    unsigned long first = 0;
};

bool read_call(std::string_view tid, Call& call) {
    const std::string path = "/proc/self/task/" + std::string(tid) + "/syscall";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    // "number 0xfirst 0x... sp pc"; "running"; "-1 sp pc".
    std::string_view line(text, static_cast<std::size_t>(n));
    auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    if (std::from_chars(line.data(), line.data() + space, call.number).ec != std::errc()) return false;
    std::string_view rest = line.substr(space + 1);
    if (!rest.starts_with("0x")) return false;
    rest.remove_prefix(2);
    return std::from_chars(rest.data(), rest.data() + rest.size(), call.first, 16).ec == std::errc();
}

// A read of descriptor 0, or a wait for descriptors below 1 to be ready (how a line editor waits for
// the next key).
bool reads_standard_input(const Call& call) {
    if (call.number == SYS_read || call.number == SYS_readv) return call.first == 0;
#ifdef SYS_select
    if (call.number == SYS_select) return call.first == 1;
#endif
#ifdef SYS_pselect6
    if (call.number == SYS_pselect6) return call.first == 1;
#endif
    return false;
}

}  // namespace

StopKeyWatch::StopKeyWatch() noexcept {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, stop_keys_in_child) == 0;
    (void)registered;
    g_stop_asked = 0;
    struct sigaction note {};
    note.sa_handler = note_stop_key;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &note, &g_previous);
    g_watching = 1;
}

StopKeyWatch::~StopKeyWatch() {
    g_watching = 0;
    ::sigaction(SIGTSTP, &g_previous, nullptr);
    // A Ctrl-Z that came too late for the bar is not lost.
    if (take() && g_previous.sa_handler == SIG_DFL) stop_as_asked();
}

bool StopKeyWatch::take() noexcept {
    if (!g_stop_asked) return false;
    g_stop_asked = 0;
    return true;
}

void stop_as_asked() noexcept {
    struct sigaction stop {}, mine {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &mine);
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &only, &before);
    ::raise(SIGTSTP);  // the whole process stops here until it is continued
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGTSTP, &mine, nullptr);
}

bool waiting_for_typed_input() noexcept {
    if (::isatty(STDIN_FILENO) != 1) return false;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    const long me = static_cast<long>(::gettid());
    bool waiting = false;
    // Asked on every tick of the bar: a process with very many threads is looked at in part only.
    for (int left = kMostThreads; left > 0; --left) {
        const dirent* entry = ::readdir(tasks);
        if (!entry) break;
        std::string_view tid = entry->d_name;
        long id = 0;
        if (std::from_chars(tid.data(), tid.data() + tid.size(), id).ec != std::errc() || id == me) continue;
        Call call;
        if (read_call(tid, call) && reads_standard_input(call)) {
            waiting = true;
            break;
        }
    }
    ::closedir(tasks);
    return waiting;
}

}  // namespace vornale::console
