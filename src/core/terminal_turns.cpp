#include "core/terminal_turns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.hpp"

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

bool read_call(const std::string& task, Call& call) {
    int fd = ::open((task + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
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

std::optional<long> number_in(std::string_view text) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The terminals a person types on: the one the bar is drawn on, and the process's controlling
// terminal however it is named (/dev/tty, which getpass opens).
struct Terminals {
    dev_t bar = 0;
    dev_t controlling = 0;
    bool standard_input = false;  // this process's descriptor 0 is a terminal

    bool holds(const std::string& process, unsigned long fd) const {
        struct stat st {};
        if (::stat((process + "/fd/" + std::to_string(fd)).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
        return (bar != 0 && st.st_rdev == bar) || (controlling != 0 && st.st_rdev == controlling);
    }
};

Terminals terminals() {
    Terminals t;
    struct stat st {};
    if (::isatty(console::err_fd()) == 1 && ::fstat(console::err_fd(), &st) == 0) t.bar = st.st_rdev;
    if (::stat("/dev/tty", &st) == 0 && S_ISCHR(st.st_mode)) t.controlling = st.st_rdev;
    t.standard_input = ::isatty(STDIN_FILENO) == 1;
    return t;
}

// What one thread of `process` ("/proc/self" or "/proc/<id>") waits for. A read of standard input on
// the terminal, or a wait for descriptors below 1 to be ready (how a line editor waits for the next
// key): the prompt went through the run's output, as standard output does. A read of another
// descriptor open on the terminal: the test reads the terminal itself, and wrote its prompt there.
TypedInput waits_for(const Call& call, const std::string& process, bool own, const Terminals& t) {
    const bool read = call.number == SYS_read || call.number == SYS_readv;
    bool select = false;
#ifdef SYS_select
    select = select || call.number == SYS_select;
#endif
#ifdef SYS_pselect6
    select = select || call.number == SYS_pselect6;
#endif
    if (read && call.first == STDIN_FILENO) {
        const bool terminal = own ? t.standard_input : t.holds(process, STDIN_FILENO);
        return terminal ? TypedInput::standard_input : TypedInput::none;
    }
    if (select && call.first == 1 && own && t.standard_input) return TypedInput::standard_input;
    if (read && t.holds(process, call.first)) return TypedInput::terminal;
    return TypedInput::none;
}

// Looks through the threads of `process` while `left` system calls may still be read.
TypedInput look_through(const std::string& process, bool own, long skipped, const Terminals& t, int& left) {
    DIR* tasks = ::opendir((process + "/task").c_str());
    if (!tasks) return TypedInput::none;
    TypedInput found = TypedInput::none;
    while (left > 0 && found == TypedInput::none) {
        const dirent* entry = ::readdir(tasks);
        if (!entry) break;
        const auto id = number_in(entry->d_name);
        if (!id || *id == skipped) continue;
        --left;
        Call call;
        if (read_call(process + "/task/" + entry->d_name, call)) found = waits_for(call, process, own, t);
    }
    ::closedir(tasks);
    return found;
}

// This process's children (its workers, a test's subprocesses), as each of its threads started them.
std::vector<long> children() {
    std::vector<long> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return found;
    int left = kMostThreads;
    while (const dirent* entry = ::readdir(tasks)) {
        if (!number_in(entry->d_name) || left-- <= 0) continue;
        int fd = ::open(("/proc/self/task/" + std::string(entry->d_name) + "/children").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[4096];
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        std::string_view ids(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!ids.empty()) {
            const auto space = ids.find(' ');
            if (auto id = number_in(ids.substr(0, space))) found.push_back(*id);
            ids.remove_prefix(space == std::string_view::npos ? ids.size() : space + 1);
        }
    }
    ::closedir(tasks);
    return found;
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

TypedInput waiting_for_typed_input() noexcept {
    try {
        const Terminals t = terminals();
        if (t.bar == 0 && t.controlling == 0 && !t.standard_input) return TypedInput::none;
        // Asked on every tick of the bar: very many threads are looked at in part only.
        int left = kMostThreads;
        TypedInput found = look_through("/proc/self", true, static_cast<long>(::gettid()), t, left);
        if (found != TypedInput::none) return found;
        for (long child : children()) {
            found = look_through("/proc/" + std::to_string(child), false, -1, t, left);
            if (found != TypedInput::none || left <= 0) break;
        }
        return found;
    } catch (const std::bad_alloc&) {
        return TypedInput::none;
    }
}

}  // namespace vornale::console
