#include "core/terminal_turns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.hpp"
#include "core/time/stopped.hpp"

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

    enum class Kind { none, inherited, opened };
    // A descriptor open on a terminal of the run: one opened as /dev/tty was opened by the process to
    // talk to the terminal itself, past its standard streams; one on the terminal's own name came down
    // from the run, as standard input does.
    Kind kind(const std::string& process, unsigned long fd) const {
        struct stat st {};
        if (::stat((process + "/fd/" + std::to_string(fd)).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return Kind::none;
        if (controlling != 0 && st.st_rdev == controlling)
            return bar == 0 || controlling_terminal(process) == bar ? Kind::opened : Kind::none;
        return bar != 0 && st.st_rdev == bar ? Kind::inherited : Kind::none;
    }

    // The device of the process's controlling terminal (what its /dev/tty is): a test may give its
    // child a terminal of its own (pexpect), which is nobody's to type on. 0 when unknown.
    static dev_t controlling_terminal(const std::string& process) {
        int fd = ::open((process + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char text[1024];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) return 0;
        // "pid (name) state ppid pgrp session tty_nr ...": the name may hold anything but its last ')'.
        std::string_view line(text, static_cast<std::size_t>(n));
        const auto close = line.rfind(')');
        if (close == std::string_view::npos) return 0;
        line.remove_prefix(close + 1);
        long field = 0;
        for (int i = 0; i < 5; ++i) {
            line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
            const auto space = line.find(' ');
            if (i == 4) {
                auto value = number_in(line.substr(0, space));
                field = value ? *value : 0;
            }
            line.remove_prefix(space == std::string_view::npos ? line.size() : space);
        }
        // tty_nr packs the major number in bits 8-19 and the minor in bits 0-7 and 20-31.
        const auto nr = static_cast<unsigned long>(field);
        return makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00));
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
// descriptor open on the terminal, or of any opened as /dev/tty: the test reads the terminal itself,
// and wrote its prompt there.
TypedInput waits_for(const Call& call, const std::string& process, bool own, const Terminals& t) {
    const bool read = call.number == SYS_read || call.number == SYS_readv;
    bool select = false;
#ifdef SYS_select
    select = select || call.number == SYS_select;
#endif
#ifdef SYS_pselect6
    select = select || call.number == SYS_pselect6;
#endif
    if (select && call.first == 1 && own && t.standard_input) return TypedInput::standard_input;
    if (!read) return TypedInput::none;
    if (own && call.first == STDIN_FILENO) return t.standard_input ? TypedInput::standard_input : TypedInput::none;
    const Terminals::Kind kind = t.kind(process, call.first);
    // Opened as /dev/tty (getpass, or a shell's `read < /dev/tty` as ssh and sudo ask): the prompt
    // went to the terminal too, whatever descriptor the read is on.
    if (kind == Terminals::Kind::opened) return TypedInput::terminal;
    if (call.first == STDIN_FILENO) return kind != Terminals::Kind::none ? TypedInput::standard_input : TypedInput::none;
    return kind != Terminals::Kind::none ? TypedInput::terminal : TypedInput::none;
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

// The children of `process` ("/proc/self" or "/proc/<id>"), as each of its threads started them,
// added to `found`; `left` is the budget of threads and processes still to be looked at.
void add_children(const std::string& process, std::vector<long>& found, int& left) {
    DIR* tasks = ::opendir((process + "/task").c_str());
    if (!tasks) return;
    while (const dirent* entry = ::readdir(tasks)) {
        if (!number_in(entry->d_name) || left <= 0) continue;
        --left;
        int fd = ::open((process + "/task/" + std::string(entry->d_name) + "/children").c_str(), O_RDONLY | O_CLOEXEC);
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
    if (take() && ((g_previous.sa_flags & SA_SIGINFO) || g_previous.sa_handler != SIG_IGN)) stop_as_asked();
}

bool StopKeyWatch::take() noexcept {
    if (!g_stop_asked) return false;
    g_stop_asked = 0;
    return true;
}

void stop_as_asked() noexcept { stopped::stop_by_default(); }

TypedInput waiting_for_typed_input() noexcept {
    try {
        const Terminals t = terminals();
        if (t.bar == 0 && t.controlling == 0 && !t.standard_input) return TypedInput::none;
        // Asked on every tick of the bar: very many threads are looked at in part only. Every
        // descendant, nearest first: a worker's test starts a shell, which starts the command that
        // asks (ssh, sudo).
        int left = kMostThreads;
        TypedInput found = look_through("/proc/self", true, static_cast<long>(::gettid()), t, left);
        if (found != TypedInput::none) return found;
        int listing = kMostThreads;
        std::vector<long> descendants;
        add_children("/proc/self", descendants, listing);
        for (std::size_t at = 0; at < descendants.size() && left > 0; ++at) {
            const std::string process = "/proc/" + std::to_string(descendants[at]);
            found = look_through(process, false, -1, t, left);
            if (found != TypedInput::none) break;
            add_children(process, descendants, listing);
        }
        return found;
    } catch (const std::bad_alloc&) {
        return TypedInput::none;
    }
}

}  // namespace vornale::console
