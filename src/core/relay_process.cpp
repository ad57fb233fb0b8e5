// The relay's program: copies what tests write into the run's pipes and pseudo-terminals out to the
// run's own output, as it arrives, and places it around the progress bar (see core/relay.hpp). The run
// starts it with its descriptors named in the arguments (core/relay_wire.hpp).
//
// A program of its own rather than a fork of the run: a fork copies the run's page tables and leaves
// every page the run writes afterwards to be copied again, for as long as the relay lives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/relay_wire.hpp"
#include "core/text/terminal_line.hpp"
#include "core/text/utf8.hpp"

namespace vornale::console {

namespace {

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

constexpr std::string_view kClearLine = "\r\x1b[K";
constexpr std::string_view kClearLineAbove = "\x1b[1A\r\x1b[K";
constexpr std::string_view kAttributesOff = "\x1b[0m";
constexpr std::string_view kClearBelow = "\r\x1b[J";
constexpr std::string_view kEndHyperlink = "\x1b]8;;\x1b\\";
// How long after Ctrl-Z the bar stays away when the run is not continued (it may not have stopped).
constexpr auto kLongestStop = std::chrono::seconds(1);
// A line of test output this long with no end in sight is written out as it stands.
constexpr std::size_t kLongestPending = 64 * 1024;

// The terminal the bar is drawn on, as the relay left it. With the bar drawn, the cursor stands at the
// end of the bar's row, and the test output whose line has not ended yet (`pending_`) is shown on the
// row above it; without the bar, that unended line is on the cursor's row, the cursor after it.
//
// Colours: the bar's frames, its clears and the run's own lines are drawn in the terminal's defaults,
// whatever colour a test's output left switched on, and the test's colours are switched on again
// before its next output. So a test that prints `\x1b[31m` and ends its line without a reset still
// sees its next lines red, as it would at a terminal of its own, while the bar and the run's report
// never turn red (nor an erase paint a row in a background the test chose).
class Screen {
public:
    explicit Screen(int fd) : fd_(fd) {
        struct termios modes {};
        echoed_ = ::tcgetattr(fd_, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
    }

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
        if (std::chrono::steady_clock::now() < paused_until_) frame = {};
        // A test reads a password: the run steps aside once it sees the test read; a frame it sent
        // just before must not land after the prompt and wipe it.
        if (!frame.empty() && above.empty() && reads_unseen()) return;
        std::string out;
        const bool was_drawn = drawn_;
        if (drawn_) {
            out = clear();
        } else if (!pending_.empty() && !above.empty()) {
            // A whole line never goes on the end of an unended one.
            out += '\n';
            end_pending();
        }
        // An unended line that moved the cursor keeps it until the line ends: the relay no longer
        // knows which row the cursor is on, and a frame drawn there would wipe what the test drew.
        if (text::moves_cursor(pending_)) frame = {};
        if (!above.empty() || !frame.empty()) run_attributes(out);
        out += above;
        frame_.assign(frame);
        drawn_ = !frame_.empty();  // a clear alone: the bar is gone
        if (drawn_ && !was_drawn && !pending_.empty()) {
            // The unended line is on the cursor's row as it was written, wrapped over as many rows as
            // the terminal needed: it is drawn again from its first row, cut to one row like every
            // later redraw, so that no part of it stays behind when those clear their one row.
            const std::size_t rows = text::rows_drawn(pending_, columns());
            if (rows > 1) out += "\x1b[" + std::to_string(rows - 1) + "A";
            out += kClearBelow;
            draw(out);
        } else if (drawn_) {
            draw(out);
        } else if (was_drawn) {
            pending_again(out);  // back on the cursor's row, to be continued there
        }
        put(out);
    }

    // Test output for the bar's terminal.
    void output(std::string_view bytes) {
        // Output that comes after the prompt of a password read (a test's earlier lines, still on
        // their way through the relay) goes where the cursor is: the prompt is never wiped.
        if (drawn_ && reads_unseen()) hold(true);
        if (!drawn_) {
            std::string out;
            set_attributes(out, test_attributes());
            out += bytes;
            put(out);
            if (auto end = bytes.rfind('\n'); end != std::string_view::npos) {
                pending_ += bytes.substr(0, end + 1);
                end_pending();
                pending_.assign(bytes.substr(end + 1));
            } else {
                pending_ += bytes;
            }
            if (pending_.size() > kLongestPending) end_pending();  // only its last row matters
            terminal_attributes_ = test_attributes();
            return;
        }
        std::string out = clear();
        if (auto end = bytes.rfind('\n'); end != std::string_view::npos) {
            pending_again(out);
            out += bytes.substr(0, end + 1);
            pending_ += bytes.substr(0, end + 1);
            end_pending();
            terminal_attributes_ = line_start_attributes_;
            pending_.assign(bytes.substr(end + 1));
        } else {
            pending_ += bytes;
        }
        if (text::moves_cursor(pending_)) {
            // Written through once, as the test wrote it, and never drawn again: a redraw would move
            // the cursor again at every frame. The bar stays away until the line ends.
            pending_again(out);
            drawn_ = false;
            frame_.clear();
            put(out);
            return;
        }
        if (pending_.size() > kLongestPending) {
            set_attributes(out, line_start_attributes_);
            out += pending_;
            out += '\n';
            end_pending();
            terminal_attributes_ = line_start_attributes_;
        }
        draw(out);
        put(out);
    }

    // Someone else takes the cursor for a while: a person types the answer a test waits for, or
    // the shell writes while the run is stopped (Ctrl-Z). The bar goes, the unended line goes back
    // on the cursor's row with the cursor after it, and is forgotten: whoever has the cursor ends
    // that row (the Enter of the answer, the shell's own lines), so the next frame starts afresh
    // where the cursor is then.
    //
    // A test that reads the terminal itself (getpass opens /dev/tty) wrote its prompt there too,
    // after the bar's frame, on the bar's row: only the frame's columns go, the prompt moves to the
    // start of the row with the cursor after it, and the unended line stays on the row above it.
    void hold(bool prompt_on_terminal) {
        std::string out;
        if (drawn_ && prompt_on_terminal) {
            run_attributes(out);
            if (const std::size_t width = text::terminal_width(frame_); width > 0) {
                out += "\x1b" "7\r\x1b[" + std::to_string(width) + "P\x1b" "8\x1b[" + std::to_string(width) + "D";
            }
            pending_shown_ = false;
        } else if (drawn_) {
            out = clear();
            pending_again(out);
        }
        drawn_ = false;
        frame_.clear();
        end_pending();
        put(out);
    }

    // Ctrl-Z: the run is about to stop and the shell to write. The bar goes at once, and no frame
    // is drawn until the run is continued, or a moment has passed with no stop after all. The shell
    // writes in its own colours, not in the ones a test left on.
    void stop_key() {
        hold(false);
        std::string out;
        run_attributes(out);
        put(out);
        paused_until_ = std::chrono::steady_clock::now() + kLongestStop;
    }

    void continued() { paused_until_ = {}; }

    // The screen as the bar expects to find it when the relay ends: an unended line written out with
    // a line break after it, the bar (when drawn) below, and the terminal's own colours for what the
    // run writes next.
    void finish() {
        std::string out;
        if (!pending_.empty()) {
            if (drawn_) {
                out = clear();
                pending_again(out);
            }
            out += '\n';
            end_pending();
            run_attributes(out);
            if (drawn_) draw(out);
        }
        run_attributes(out);
        put(out);
    }

private:
    // With the bar drawn: its row and the unended line's row cleared, the cursor at the start of the
    // first of them.
    std::string clear() {
        std::string out;
        run_attributes(out);
        out += kClearLine;
        if (pending_shown_) out += kClearLineAbove;
        pending_shown_ = false;
        return out;
    }

    void draw(std::string& out) {
        if (!pending_.empty()) {
            const std::size_t columns = this->columns();
            // The row shows the line's last piece after a carriage return, cut to what one row draws
            // (tabs widened as the terminal widens them): a row that wrapped would leave its first
            // part behind at the next clear.
            std::string_view shown = pending_;
            if (auto cr = shown.rfind('\r'); cr != std::string_view::npos) shown.remove_prefix(cr + 1);
            if (columns > 1) shown = text::cut_to_row(shown, columns - 1);
            set_attributes(out, line_start_attributes_);
            out += shown;
            // A link the cut leaves open would take in the bar's frame below it.
            if (text::hyperlink_left_open(shown)) out += kEndHyperlink;
            terminal_attributes_ = text::attributes_after(line_start_attributes_, shown);
            run_attributes(out);
            out += '\n';
            pending_shown_ = true;
        }
        run_attributes(out);
        out += kClearLine;
        out += frame_;
    }

    // The unended line written again from its start, in the colours it started in.
    void pending_again(std::string& out) {
        set_attributes(out, line_start_attributes_);
        out += pending_;
        terminal_attributes_ = test_attributes();
    }

    // The unended line is done with: the colours it leaves on are where the next line starts.
    void end_pending() {
        line_start_attributes_ = text::attributes_after(line_start_attributes_, pending_);
        pending_.clear();
    }

    // What the test's output has switched on so far.
    std::string test_attributes() const { return text::attributes_after(line_start_attributes_, pending_); }

    void set_attributes(std::string& out, const std::string& wanted) {
        if (wanted == terminal_attributes_) return;
        if (!terminal_attributes_.empty()) out += kAttributesOff;
        out += wanted;
        terminal_attributes_ = wanted;
    }

    void run_attributes(std::string& out) { set_attributes(out, std::string()); }

    // Whether the terminal, which echoed when the relay started, echoes no more: a test reads a
    // password there (getpass switches echo off before it writes its prompt to the terminal itself).
    bool reads_unseen() const {
        struct termios modes {};
        return echoed_ && ::tcgetattr(fd_, &modes) == 0 && (modes.c_lflag & ECHO) == 0;
    }

    // The terminal's width; 0 when unknown.
    std::size_t columns() const {
        struct winsize size {};
        return ::ioctl(fd_, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }

    void put(std::string_view out) {
        if (!broken_ && !relay_wire::write_all(fd_, out)) broken_ = true;
    }

    int fd_;
    bool echoed_ = false;
    std::string frame_;
    bool drawn_ = false;
    std::string pending_;
    bool pending_shown_ = false;
    bool broken_ = false;
    // The colours and attributes the test's output had on where its unended line starts, and those
    // the terminal has on now (as the relay's sequences to switch them on from the defaults).
    std::string line_start_attributes_;
    std::string terminal_attributes_;
    std::chrono::steady_clock::time_point paused_until_{};
};

struct Relay {
    std::vector<Channel> channels;
    int control = -1;  // messages from the run
    int answer = -1;   // the sequence number of each sync or quit
    relay_wire::Token token{};
    Screen* screen = nullptr;
    std::string bar_parts;  // bar output whose last part has not come yet
};

void copy(Relay& relay, Channel& c, std::string_view bytes) {
    if (c.bar_stream && relay.screen) {
        relay.screen->output(bytes);
        return;
    }
    if (!c.broken && !relay_wire::write_all(c.dest, bytes)) c.broken = true;
}

// Copies out everything waiting on the channel; never blocks.
void pump(Relay& relay, Channel& c) {
    static char buffer[1 << 16];
    while (c.open) {
        ssize_t n = ::read(c.read_fd, buffer, sizeof buffer);
        if (n > 0) {
            copy(relay, c, std::string_view(buffer, static_cast<std::size_t>(n)));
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
void follow_sizes(Relay& relay) {
    for (Channel& c : relay.channels) {
        if (!c.terminal) continue;
        struct winsize now {};
        if (::ioctl(c.dest, TIOCGWINSZ, &now) != 0) continue;
        if (now.ws_row == c.size.ws_row && now.ws_col == c.size.ws_col) continue;
        c.size = now;
        ::ioctl(c.read_fd, TIOCSWINSZ, &now);
    }
}

// The most bar output held while its last part has not come.
constexpr std::size_t kLongestBarOutput = 16 * 1024 * 1024;

// Handles one datagram from the message socket; false once told to quit. A datagram without the
// run's token (written by code under test into a descriptor it found) is dropped whole.
bool handle_message(Relay& relay, std::string_view datagram) {
    if (datagram.size() < relay_wire::kHeaderSize) return true;
    if (datagram.substr(1, relay_wire::kTokenSize) !=
        std::string_view(reinterpret_cast<const char*>(relay.token.data()), relay.token.size()))
        return true;
    const char kind = datagram[0];
    const std::string_view sequence = datagram.substr(1 + relay_wire::kTokenSize, relay_wire::kSequenceSize);
    const std::string_view payload = datagram.substr(relay_wire::kHeaderSize);
    if (kind == relay_wire::kBarPart) {
        if (relay.bar_parts.size() + payload.size() <= kLongestBarOutput) relay.bar_parts.append(payload);
        return true;
    }
    // What tests wrote before the run sent this goes first.
    for (Channel& c : relay.channels) pump(relay, c);
    if (kind == relay_wire::kBar) {
        std::string whole = std::exchange(relay.bar_parts, std::string());
        whole.append(payload);
        if (relay.screen) relay.screen->bar(whole);
        return true;
    }
    if (kind != relay_wire::kSync && kind != relay_wire::kHold && kind != relay_wire::kQuit) return true;
    if (kind == relay_wire::kHold && relay.screen) relay.screen->hold(payload == relay_wire::kPromptOnTerminal);
    const bool quit = kind == relay_wire::kQuit;
    if (quit && relay.screen) relay.screen->finish();
    while (::send(relay.answer, sequence.data(), sequence.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    return !quit;
}

// Handles every datagram waiting on the message socket; false once told to quit or the run is gone.
bool handle_messages(Relay& relay) {
    static char datagram[relay_wire::kHeaderSize + relay_wire::kMaxPayload + 1];
    while (true) {
        const ssize_t n = ::recv(relay.control, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC);
        if (n == 0) return false;  // the run is gone
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing waiting; anything else means the socket is unusable, as when the run is gone.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        // Longer than any message of the run: not one of them.
        if (static_cast<std::size_t>(n) >= sizeof datagram) continue;
        if (!handle_message(relay, std::string_view(datagram, static_cast<std::size_t>(n)))) return false;
    }
}

volatile sig_atomic_t g_stop_key = 0;
volatile sig_atomic_t g_continued = 0;

extern "C" void note_stop_key(int) { g_stop_key = 1; }
extern "C" void note_continued(int) { g_continued = 1; }

void follow_stop_keys(Screen& screen) {
    if (g_stop_key) {
        g_stop_key = 0;
        screen.stop_key();
    }
    if (g_continued) {
        g_continued = 0;
        screen.continued();
    }
}

void run(Relay relay, int bar_fd) {
    // Ctrl-C is the run's to handle: the relay goes on until the run ends it, or the run is gone
    // (its end of the message socket closes).
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // Ctrl-Z stops the run, never the relay, which only clears the bar for the shell (and `fg`
    // continues both). Both signals wait until the relay waits for input, so none is missed.
    struct sigaction note {};
    sigemptyset(&note.sa_mask);
    note.sa_handler = note_stop_key;
    ::sigaction(SIGTSTP, &note, nullptr);
    note.sa_handler = note_continued;
    ::sigaction(SIGCONT, &note, nullptr);
    // The run's own handlers are the run's: anything else ends the relay as it would any process.
    for (int signum : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) ::signal(signum, SIG_DFL);
    sigset_t none, stop_keys;
    sigemptyset(&none);
    sigemptyset(&stop_keys);
    sigaddset(&stop_keys, SIGTSTP);
    sigaddset(&stop_keys, SIGCONT);
    ::sigprocmask(SIG_SETMASK, &stop_keys, nullptr);
    const struct timespec quarter_second {0, 250'000'000};
    Screen screen(bar_fd);
    if (bar_fd >= 0) relay.screen = &screen;
    std::vector<pollfd> watched;
    while (true) {
        watched.assign(1, pollfd{relay.control, POLLIN, 0});
        for (const Channel& c : relay.channels)
            if (c.open) watched.push_back(pollfd{c.read_fd, POLLIN, 0});
        int ready = ::ppoll(watched.data(), watched.size(), &quarter_second, &none);
        if (ready < 0 && errno != EINTR) break;
        if (relay.screen) follow_stop_keys(*relay.screen);
        if (ready == 0) follow_sizes(relay);
        for (Channel& c : relay.channels) pump(relay, c);
        if (!handle_messages(relay)) break;
    }
    for (Channel& c : relay.channels) pump(relay, c);
}


std::optional<int> number(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool valid_fd(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// The run's token: the socket's first datagram, sent before this program started, so never waited for.
std::optional<relay_wire::Token> read_token(int control) {
    relay_wire::Token token{};
    unsigned char first[relay_wire::kTokenSize + 1];
    ssize_t n = -1;
    while ((n = ::recv(control, first, sizeof first, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(token.size())) return std::nullopt;
    std::copy_n(first, token.size(), token.begin());
    return token;
}

// The descriptors the arguments name; absent when one is missing, not a number or not open.
std::optional<std::pair<Relay, int>> parse(int argc, char** argv) {
    if (argc < 4 || (argc - 4) % 4 != 0) return std::nullopt;
    std::vector<int> values;
    for (int i = 1; i < argc; ++i) {
        auto value = number(argv[i]);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    Relay relay;
    relay.control = values[0];
    relay.answer = values[1];
    const int bar_fd = values[2];
    if (!valid_fd(relay.control) || !valid_fd(relay.answer) || (bar_fd != -1 && !valid_fd(bar_fd))) return std::nullopt;
    auto token = read_token(relay.control);
    if (!token) return std::nullopt;
    relay.token = *token;
    for (std::size_t at = 3; at < values.size(); at += 4) {
        Channel c;
        c.read_fd = values[at];
        c.dest = values[at + 1];
        c.terminal = values[at + 2] == 1;
        c.bar_stream = values[at + 3] == 1;
        if (!valid_fd(c.read_fd) || !valid_fd(c.dest)) return std::nullopt;
        // The size the run gave the pseudo-terminal, its output's size when the relay started.
        if (c.terminal) ::ioctl(c.read_fd, TIOCGWINSZ, &c.size);
        relay.channels.push_back(c);
    }
    return std::pair{std::move(relay), bar_fd};
}

}  // namespace

}  // namespace vornale::console

int main(int argc, char** argv) {
    using namespace vornale::console;
    auto parsed = parse(argc, argv);
    if (!parsed) return 2;
    // Forked once more and left by its parent, which the run waits for: the relay is no child of the
    // run, so that a test waiting for any child of its process (os.wait()) never finds it, and nothing
    // of the run has to reap it. This process is small: the fork costs next to nothing.
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) ::_exit(0);
    run(std::move(parsed->first), parsed->second);
    return 0;
}
