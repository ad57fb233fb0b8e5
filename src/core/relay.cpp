#include "core/relay.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/relay_wire.hpp"

namespace vornale::console {

namespace {

bool same_file(int a, int b) {
    struct stat sa, sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One way into the relay: a pipe, or a pseudo-terminal standing in for a terminal.
struct Channel {
    int read_fd = -1;  // the pipe's read end or the terminal's master side
    int dest = -1;     // the run's output this channel is copied to
    bool terminal = false;
    bool bar_stream = false;  // `dest` shows the progress bar
};

struct Relay {
    std::mutex mutex;  // one message at a time, and one sync waiting for its answer
    bool running = false;
    int control = -1;  // the run's end of the message socket, where the answers come back too
    relay_wire::Token token{};
    std::uint32_t sequence = 0;  // of the last message sent
    bool relays_out = false;  // descriptor 1 leads into the relay
    bool relays_err = false;
    bool bar = false;  // standard error is a terminal the bar may draw on
    pid_t starter = -1;  // the process that starts the relay, until it has been waited for
};

// Lives until the process ends, like the console's duplicates.
Relay& relay() {
    static auto* r = new Relay();
    return *r;
}

void set_flag(int fd, int flag) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | flag); }

// A pseudo-terminal that looks like `dest`: its modes (but output passes unchanged: the real
// terminal does its own line-end translation) and its size. Its writing side, or -1.
int open_terminal(Channel& c) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    struct termios modes {};
    if (::tcgetattr(c.dest, &modes) == 0) {
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave, TCSANOW, &modes);
    }
    if (struct winsize size {}; ::ioctl(c.dest, TIOCGWINSZ, &size) == 0) ::ioctl(master, TIOCSWINSZ, &size);
    set_flag(master, O_NONBLOCK);
    c.read_fd = master;
    c.terminal = true;
    return slave;
}

int open_pipe(Channel& c) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    set_flag(ends[0], O_NONBLOCK);
    c.read_fd = ends[0];
    return ends[1];
}

// A channel to `dest`, through a pseudo-terminal when `dest` is a terminal; its writing side, or -1.
int open_channel(std::vector<Channel>& channels, int dest) {
    Channel c;
    c.dest = dest;
    c.bar_stream = same_file(dest, err_fd()) && ::isatty(dest) == 1;
    int writer = ::isatty(dest) == 1 ? open_terminal(c) : -1;
    if (writer < 0) writer = open_pipe(c);
    if (writer < 0) return -1;
    channels.push_back(c);
    return writer;
}

// What Python's and C's standard streams hold goes out before their descriptors change.
void flush_standard_streams() noexcept {
    if (Py_IsInitialized()) {
        // The run calls this holding the interpreter lock, on whatever thread state it runs; only a
        // caller without one takes it here.
        const bool attached = PyThreadState_GetUnchecked() != nullptr;
        PyGILState_STATE gil{};
        if (!attached) gil = PyGILState_Ensure();
        PyObject* pending = PyErr_GetRaisedException();
        for (const char* name : {"stdout", "stderr"}) {
            PyObject* stream = PySys_GetObject(name);  // borrowed
            if (!stream || stream == Py_None) continue;
            PyObject* done = PyObject_CallMethod(stream, "flush", nullptr);
            if (done) Py_DECREF(done);
            else PyErr_Clear();  // a stream a test broke: its text is lost, the run goes on
        }
        PyErr_SetRaisedException(pending);
        if (!attached) PyGILState_Release(gil);
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

void close_fds(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// Sends one message, in parts when its payload is long; false when the relay's process is gone.
bool send(Relay& r, relay_wire::Kind kind, std::string_view payload) {
    std::string message;
    do {
        const std::string_view part = payload.substr(0, std::min(payload.size(), relay_wire::kMaxPayload));
        payload.remove_prefix(part.size());
        const bool last = payload.empty();
        message.assign(1, kind == relay_wire::kBar && !last ? relay_wire::kBarPart : kind);
        message.append(reinterpret_cast<const char*>(r.token.data()), r.token.size());
        relay_wire::put_sequence(message, ++r.sequence);
        message.append(part);
        while (::send(r.control, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
            if (errno != EINTR) return false;
        }
    } while (!payload.empty());
    return true;
}

// How long an answer may be awaited before the question is asked again: an answer that went astray
// (code under test read it off the socket) must not keep the run waiting.
constexpr int kAskAgainMs = 1000;

// Sends a sync, hold or quit and waits for its answer, or for the answer to a later one asked when this
// one's was slow to come (the relay answers in order). Gives up when the relay is gone.
void ask(Relay& r, relay_wire::Kind kind, std::string_view payload = {}) {
    if (!send(r, kind, payload)) return;
    const std::uint32_t first = r.sequence;
    while (true) {
        pollfd p{r.control, POLLIN, 0};
        const int ready = ::poll(&p, 1, kAskAgainMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) {
            if (!send(r, kind, payload)) return;
            continue;
        }
        char answer[relay_wire::kSequenceSize + 1];
        const ssize_t n = ::recv(r.control, answer, sizeof answer, MSG_DONTWAIT);
        if (n == 0) return;  // the relay is gone
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return;
        }
        if (static_cast<std::size_t>(n) != relay_wire::kSequenceSize) continue;
        // Sequence numbers wrap: an answer at or after the first question ends the wait.
        const std::uint32_t got = relay_wire::get_sequence(std::string_view(answer, relay_wire::kSequenceSize));
        if (got - first <= r.sequence - first) return;
    }
}

relay_wire::Token new_token() {
    relay_wire::Token token{};
    if (::getentropy(token.data(), token.size()) != 0) {
        // Not a secret, only a mark no stray write carries by chance.
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto mixed = now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ 0x9e3779b97f4a7c15ULL;
        for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
    return token;
}

// The relay's program, beside the package's Python files: those sit in a folder `vornale` next to
// this module. Empty when the module's own path cannot be learnt.
const std::string& relay_program() {
    static const std::string path = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&relay_program), &info) == 0 || info.dli_fname == nullptr) return std::string();
        std::string module = info.dli_fname;
        const auto slash = module.rfind('/');
        std::string folder = slash == std::string::npos ? std::string(".") : module.substr(0, slash);
        return folder + "/vornale/" + std::string(relay_wire::kProgram);
    }();
    return path;
}

// Starts the relay's program on the given descriptors, which it finds under new numbers above every
// one of them (the run's own stay close-on-exec); the token already waits on `control`. The started
// process forks the relay and ends at once; its id, or -1 when it could not be started.
pid_t spawn_relay(const std::vector<Channel>& channels, int control, int bar_fd) {
    const std::string& program = relay_program();
    if (program.empty()) return -1;
    std::vector<int> given = {control};
    if (bar_fd >= 0) given.push_back(bar_fd);
    for (const Channel& c : channels) {
        given.push_back(c.read_fd);
        given.push_back(c.dest);
    }
    // Copied in order to numbers above the highest, so that no copy lands on a descriptor still to
    // be copied; the same descriptor given twice gets one number.
    int next = *std::max_element(given.begin(), given.end()) + 1;
    std::vector<std::pair<int, int>> moved;
    auto number_of = [&](int fd) {
        for (auto [from, to] : moved)
            if (from == fd) return to;
        moved.emplace_back(fd, next);
        return next++;
    };
    const std::string control_number = std::to_string(number_of(control));
    std::vector<std::string> args = {program, control_number, control_number,
                                     std::to_string(bar_fd >= 0 ? number_of(bar_fd) : -1)};
    for (const Channel& c : channels) {
        args.push_back(std::to_string(number_of(c.read_fd)));
        args.push_back(std::to_string(number_of(c.dest)));
        args.push_back(c.terminal ? "1" : "0");
        args.push_back(c.bar_stream ? "1" : "0");
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    bool ready = true;
    for (auto [from, to] : moved) ready = ready && ::posix_spawn_file_actions_adddup2(&actions, from, to) == 0;
    // The run's handlers are the run's; the program sets its own. Until it ignores them, the keys
    // that stop the run (Ctrl-C, the quit key, Ctrl-Z) wait: the relay must outlive them.
    sigset_t keys, all;
    sigemptyset(&keys);
    for (int signum : {SIGINT, SIGQUIT, SIGTSTP}) sigaddset(&keys, signum);
    sigfillset(&all);
    ready = ready && ::posix_spawnattr_setsigmask(&attributes, &keys) == 0 &&
            ::posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
            ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    if (ready && ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return pid;
}

// Waits for the process that starts the relay; when it failed, there is no relay after all and the
// run's output is put back on descriptors 1 and 2 (what was written into the relay's pipes is lost:
// nothing read it). Holding the relay's lock.
void settle(Relay& r) noexcept {
    if (r.starter < 0) return;
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(r.starter, &status, 0)) < 0 && errno == EINTR) {
    }
    r.starter = -1;
    // Already waited for elsewhere (ECHILD): it ended, and the relay answers or its pipe breaks.
    if (waited < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
    if (r.relays_out) ::dup2(out_fd(), STDOUT_FILENO);
    if (r.relays_err) ::dup2(err_fd(), STDERR_FILENO);
    close_fds({r.control});
    r.control = -1;
    r.relays_out = r.relays_err = r.bar = false;
    r.running = false;
}

}  // namespace

void start_relay() {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    if (r.running) return;
    const int out = out_fd(), err = err_fd();
    // Without a duplicate the run writes to the descriptor itself: nothing to relay it to.
    const bool do_out = out != STDOUT_FILENO, do_err = err != STDERR_FILENO;
    if (!do_out && !do_err) return;
    std::vector<Channel> channels;
    int out_writer = -1, err_writer = -1;
    if (do_out) out_writer = open_channel(channels, out);
    // Both on one terminal: one channel, so that what a test writes to each keeps its order.
    if (do_err && out_writer >= 0 && channels.back().terminal && same_file(out, err))
        err_writer = ::fcntl(out_writer, F_DUPFD_CLOEXEC, 0);
    else if (do_err)
        err_writer = open_channel(channels, err);
    int control[2] = {-1, -1};
    auto give_up = [&] {
        close_fds({out_writer, err_writer, control[0], control[1]});
        for (const Channel& c : channels) ::close(c.read_fd);
    };
    if ((do_out && out_writer < 0) || (do_err && err_writer < 0) ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
        give_up();
        return;
    }
    flush_standard_streams();
    const int bar_fd = ::isatty(err) == 1 ? err : -1;
    // The token goes first, on the socket itself: no other process can read it there (a command line
    // is open to every local user), and nothing the run sends can come before it.
    const relay_wire::Token token = new_token();
    const bool token_sent =
        ::send(control[0], token.data(), token.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(token.size());
    const pid_t pid = token_sent ? spawn_relay(channels, control[1], bar_fd) : -1;
    close_fds({control[1]});
    control[1] = -1;
    if (pid <= 0) {
        // No relay process: tests write to the run's output directly, as without a relay.
        give_up();
        return;
    }
    for (const Channel& c : channels) ::close(c.read_fd);
    if (do_out) ::dup2(out_writer, STDOUT_FILENO);
    if (do_err) ::dup2(err_writer, STDERR_FILENO);
    close_fds({out_writer, err_writer});
    r.running = true;
    r.control = control[0];
    r.token = token;
    r.relays_out = do_out;
    r.relays_err = do_err;
    r.bar = bar_fd >= 0;
    // Waited for by `settle_relay`, while the run does other work: it execs, forks and ends.
    r.starter = pid;
}

void settle_relay() noexcept {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    settle(r);
}

void stop_relay() noexcept {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    settle(r);
    if (!r.running) return;
    flush_standard_streams();
    // The run's own output again; the relay's writing sides stay open only in processes a test left
    // behind, which the relay does not wait for.
    if (r.relays_out) ::dup2(out_fd(), STDOUT_FILENO);
    if (r.relays_err) ::dup2(err_fd(), STDERR_FILENO);
    ask(r, relay_wire::kQuit);
    close_fds({r.control});
    r.control = -1;
    r.relays_out = r.relays_err = r.bar = false;
    r.running = false;
}

void sync_relay() noexcept {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    settle(r);
    if (r.running) ask(r, relay_wire::kSync);
}

bool relay_bar_output(std::string_view bytes) noexcept {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    settle(r);
    if (!r.running || !r.bar) return false;
    return send(r, relay_wire::kBar, bytes);
}

bool relay_hold(bool prompt_on_terminal) noexcept {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    settle(r);
    if (!r.running || !r.bar) return false;
    ask(r, relay_wire::kHold, prompt_on_terminal ? relay_wire::kPromptOnTerminal : std::string_view());
    return true;
}

}  // namespace vornale::console
