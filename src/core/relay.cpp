#include "core/relay.hpp"

#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/text/utf8.hpp"

namespace vornale::console {

namespace {

// ----- both sides ---------------------------------------------------------------------------------

// Messages from the run to the relay's process: a kind byte, the payload's length (4 bytes,
// little-endian), the payload.
enum Kind : char {
    kBar = 'W',   // bytes the progress bar writes on standard error
    kSync = 'S',  // copy out what waits, then answer with one byte
    kQuit = 'Q',  // copy out what waits, leave the screen as the bar left it, answer and end
};

// Writes all of `bytes`; false when `fd` refused them (a closed pipe, a full disk).
bool write_all(int fd, std::string_view bytes) {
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
    bool open = true;         // false once no writer is left
    bool broken = false;      // `dest` refused a write: the rest is read and dropped
    struct winsize size {};
};

// ----- the relay's process ------------------------------------------------------------------------

constexpr std::string_view kClearLine = "\r\x1b[K";
constexpr std::string_view kClearLineAbove = "\x1b[1A\r\x1b[K";
// A line of test output this long with no end in sight is written out as it stands.
constexpr std::size_t kLongestPending = 64 * 1024;

// The terminal the bar is drawn on, as the relay left it. With the bar drawn, the cursor stands at the
// end of the bar's row, and the test output whose line has not ended yet (`pending_`) is shown on the
// row above it; without the bar, that unended line is on the cursor's row, the cursor after it.
class Screen {
public:
    explicit Screen(int fd) : fd_(fd) {}

    // Bytes the bar wrote: an optional clear of its row, text for above it, and the bar redrawn (or
    // only cleared, when it goes away).
    void bar(std::string_view bytes) {
        std::string_view above = bytes, frame;
        if (auto last = bytes.rfind(kClearLine); last != std::string_view::npos &&
                                                 bytes.find('\n', last) == std::string_view::npos) {
            above = bytes.substr(0, last);
            frame = bytes.substr(last + kClearLine.size());
        }
        if (above.starts_with(kClearLine)) above.remove_prefix(kClearLine.size());
        std::string out;
        const bool was_drawn = drawn_;
        if (drawn_) {
            out = clear();
        } else if (!pending_.empty() && !above.empty()) {
            // A whole line never goes on the end of an unended one.
            out += '\n';
            pending_.clear();
        }
        out += above;
        frame_.assign(frame);
        drawn_ = !frame_.empty();  // a clear alone: the bar is gone
        if (drawn_ && !was_drawn && !pending_.empty()) {
            // The unended line stays where it is, on the row above the bar.
            out += '\n';
            pending_shown_ = true;
            out += kClearLine;
            out += frame_;
        } else if (drawn_) {
            draw(out);
        } else if (was_drawn) {
            out += pending_;  // back on the cursor's row, to be continued there
        }
        put(out);
    }

    // Test output for the bar's terminal.
    void output(std::string_view bytes) {
        if (!drawn_) {
            put(bytes);
            if (auto end = bytes.rfind('\n'); end != std::string_view::npos) pending_.assign(bytes.substr(end + 1));
            else pending_ += bytes;
            if (pending_.size() > kLongestPending) pending_.clear();  // only its last row matters
            return;
        }
        std::string out = clear();
        if (auto end = bytes.rfind('\n'); end != std::string_view::npos) {
            out += pending_;
            out += bytes.substr(0, end + 1);
            pending_.assign(bytes.substr(end + 1));
        } else {
            pending_ += bytes;
        }
        if (pending_.size() > kLongestPending) {
            out += pending_;
            out += '\n';
            pending_.clear();
        }
        draw(out);
        put(out);
    }

    // The screen as the bar expects to find it when the relay ends: an unended line written out with
    // a line break after it, and the bar (when drawn) below.
    void finish() {
        if (pending_.empty()) return;
        std::string out;
        if (drawn_) {
            out = clear();
            out += pending_;
        }
        out += '\n';
        pending_.clear();
        if (drawn_) draw(out);
        put(out);
    }

private:
    // With the bar drawn: its row and the unended line's row cleared, the cursor at the start of the
    // first of them.
    std::string clear() {
        std::string out(kClearLine);
        if (pending_shown_) out += kClearLineAbove;
        pending_shown_ = false;
        return out;
    }

    void draw(std::string& out) {
        if (!pending_.empty()) {
            struct winsize size {};
            std::size_t columns = ::ioctl(fd_, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
            // The row shows the line's last piece after a carriage return, cut to one row.
            std::string_view shown = pending_;
            if (auto cr = shown.rfind('\r'); cr != std::string_view::npos) shown.remove_prefix(cr + 1);
            out += columns > 1 ? text::cut_to_width(shown, columns - 1) : shown;
            out += '\n';
            pending_shown_ = true;
        }
        out += kClearLine;
        out += frame_;
    }

    void put(std::string_view out) {
        if (!broken_ && !write_all(fd_, out)) broken_ = true;
    }

    int fd_;
    std::string frame_;
    bool drawn_ = false;
    std::string pending_;
    bool pending_shown_ = false;
    bool broken_ = false;
};

struct Child {
    std::vector<Channel> channels;
    int control = -1;  // messages from the run
    int answer = -1;   // one byte per sync or quit
    Screen* screen = nullptr;
};

void copy(Child& child, Channel& c, std::string_view bytes) {
    if (c.bar_stream && child.screen) {
        child.screen->output(bytes);
        return;
    }
    if (!c.broken && !write_all(c.dest, bytes)) c.broken = true;
}

// Copies out everything waiting on the channel; never blocks.
void pump(Child& child, Channel& c) {
    static char buffer[1 << 16];
    while (c.open) {
        ssize_t n = ::read(c.read_fd, buffer, sizeof buffer);
        if (n > 0) {
            copy(child, c, std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (n == 0) {
            c.open = false;  // every writer closed its end (a test closed descriptor 1, say)
        } else if (errno != EINTR) {
            // Nothing waiting; or, on a terminal, every writing side closed (EIO).
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.open = false;
            return;
        }
    }
}

// A resized terminal is passed on, so that a test asking for its size sees the new one.
void follow_sizes(Child& child) {
    for (Channel& c : child.channels) {
        if (!c.terminal) continue;
        struct winsize now {};
        if (::ioctl(c.dest, TIOCGWINSZ, &now) != 0) continue;
        if (now.ws_row == c.size.ws_row && now.ws_col == c.size.ws_col) continue;
        c.size = now;
        ::ioctl(c.read_fd, TIOCSWINSZ, &now);
    }
}

// Handles the complete messages at the front of `buffer`; false once told to quit.
bool handle_messages(Child& child, std::string& buffer) {
    std::size_t at = 0;
    bool go_on = true;
    while (go_on && buffer.size() - at >= 5) {
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[at + 1 + i])) << (8 * i);
        if (buffer.size() - at - 5 < length) break;
        const char kind = buffer[at];
        std::string_view payload(buffer.data() + at + 5, length);
        at += 5 + length;
        // What tests wrote before the run sent this goes first.
        for (Channel& c : child.channels) pump(child, c);
        if (kind == kBar) {
            if (child.screen) child.screen->bar(payload);
            continue;
        }
        if (kind == kQuit) {
            if (child.screen) child.screen->finish();
            go_on = false;
        }
        (void)write_all(child.answer, "x");
    }
    buffer.erase(0, at);
    return go_on;
}

[[noreturn]] void run_child(Child child, int bar_fd) {
    // Ctrl-C is the run's to handle: the relay goes on until the run ends it, or the run is gone
    // (its end of the message pipe closes).
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGTSTP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // The run's own handlers are the run's: anything else ends the relay as it would any process.
    for (int signum : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) ::signal(signum, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    Screen screen(bar_fd);
    if (bar_fd >= 0) child.screen = &screen;
    std::string buffer;
    std::vector<pollfd> watched;
    char chunk[1 << 16];
    bool go_on = true;
    while (go_on) {
        watched.assign(1, pollfd{child.control, POLLIN, 0});
        for (const Channel& c : child.channels)
            if (c.open) watched.push_back(pollfd{c.read_fd, POLLIN, 0});
        int ready = ::poll(watched.data(), watched.size(), 250);
        if (ready < 0 && errno != EINTR) break;
        if (ready == 0) follow_sizes(child);
        for (Channel& c : child.channels) pump(child, c);
        ssize_t n = ::read(child.control, chunk, sizeof chunk);
        if (n == 0) break;  // the run is gone
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            go_on = handle_messages(child, buffer);
        }
    }
    for (Channel& c : child.channels) pump(child, c);
    ::_exit(0);
}

// ----- the run's side -----------------------------------------------------------------------------

struct Relay {
    std::mutex mutex;  // one message at a time, and one sync waiting for its answer
    bool running = false;
    int control = -1;
    int answer = -1;
    bool relays_out = false;  // descriptor 1 leads into the relay
    bool relays_err = false;
    bool bar = false;  // standard error is a terminal the bar may draw on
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
    if (::ioctl(c.dest, TIOCGWINSZ, &c.size) == 0) ::ioctl(master, TIOCSWINSZ, &c.size);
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

// Sends one message; false when the relay's process is gone.
bool send(Relay& r, Kind kind, std::string_view payload) {
    std::string message(1, kind);
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    message.append(payload);
    return write_all(r.control, message);
}

// Sends a sync or quit and waits for its answer.
void ask(Relay& r, Kind kind) {
    if (!send(r, kind, {})) return;
    char answer;
    while (::read(r.answer, &answer, 1) < 0 && errno == EINTR) {
    }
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
    int control[2] = {-1, -1}, answer[2] = {-1, -1};
    auto give_up = [&] {
        close_fds({out_writer, err_writer, control[0], control[1], answer[0], answer[1]});
        for (const Channel& c : channels) ::close(c.read_fd);
    };
    if ((do_out && out_writer < 0) || (do_err && err_writer < 0) || ::pipe2(control, O_CLOEXEC) != 0 ||
        ::pipe2(answer, O_CLOEXEC) != 0) {
        give_up();
        return;
    }
    flush_standard_streams();
    const int bar_fd = ::isatty(err) == 1 ? err : -1;
    // Forked twice: the relay is no child of the run, so that a test waiting for any child of its
    // process (os.wait()) never finds it, and nothing of the run has to reap it. After the fork only
    // the relay's own loop runs, with no lock of the run's threads.
    const pid_t pid = ::fork();
    if (pid < 0) {
        give_up();
        return;
    }
    if (pid == 0) {
        const pid_t relay_pid = ::fork();
        if (relay_pid != 0) ::_exit(relay_pid < 0 ? 1 : 0);
        close_fds({out_writer, err_writer, control[1], answer[0]});
        set_flag(control[0], O_NONBLOCK);
        Child child{std::move(channels), control[0], answer[1], nullptr};
        run_child(std::move(child), bar_fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fds({control[0], answer[1]});
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // No relay process: tests write to the run's output directly, as without a relay.
        control[0] = answer[1] = -1;
        give_up();
        return;
    }
    for (const Channel& c : channels) ::close(c.read_fd);
    if (do_out) ::dup2(out_writer, STDOUT_FILENO);
    if (do_err) ::dup2(err_writer, STDERR_FILENO);
    close_fds({out_writer, err_writer});
    r.running = true;
    r.control = control[1];
    r.answer = answer[0];
    r.relays_out = do_out;
    r.relays_err = do_err;
    r.bar = bar_fd >= 0;
}

void stop_relay() noexcept {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    if (!r.running) return;
    flush_standard_streams();
    // The run's own output again; the relay's writing sides stay open only in processes a test left
    // behind, which the relay does not wait for.
    if (r.relays_out) ::dup2(out_fd(), STDOUT_FILENO);
    if (r.relays_err) ::dup2(err_fd(), STDERR_FILENO);
    ask(r, kQuit);
    close_fds({r.control, r.answer});
    r.control = r.answer = -1;
    r.relays_out = r.relays_err = r.bar = false;
    r.running = false;
}

void sync_relay() noexcept {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    if (r.running) ask(r, kSync);
}

bool relay_bar_output(std::string_view bytes) noexcept {
    Relay& r = relay();
    std::lock_guard lock(r.mutex);
    if (!r.running || !r.bar) return false;
    return send(r, kBar, bytes);
}

}  // namespace vornale::console
