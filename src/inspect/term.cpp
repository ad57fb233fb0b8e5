/*
 * Turns styled text into terminal output and terminal bytes into events, and guards the terminal's
 * mode while the program owns the screen. The drawing functions put cells into a Buffer, and
 * `diff` compares two buffers to produce the escape sequences that turn the old frame into the new
 * one. In the other direction, `Tty::poll_event` collects bytes in `pending_` and `decode` takes
 * one event at a time off their front. `Tty::enter_raw` installs signal handlers that work through
 * file-level globals, so one raw terminal can be held at a time. After a stop and continue the
 * screen no longer matches the last buffer, which the caller learns from `take_repaint_request`.
 */
#include "inspect/term.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/pass_error.hpp"
#include "core/text/utf8.hpp"

namespace vornale::inspect::term {

Line plain(std::string text) { return Line{Span{std::move(text), {}}}; }
Line styled(std::string text, Style style) { return Line{Span{std::move(text), style}}; }

std::string line_text(const Line& line) {
    std::string out;
    for (const auto& s : line) out += s.text;
    return out;
}

int text_width(std::string_view text) { return static_cast<int>(text::display_width(text)); }

// Returns the column after the last character written, so calls can be chained along a row.
// `max_x` is exclusive and cut to the buffer's width; a row below the buffer writes nothing and
// returns `x` unchanged.
std::uint16_t Buffer::set_text(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                               std::uint16_t max_x) {
    if (y >= h_) return x;
    if (max_x > w_) max_x = w_;
    std::size_t i = 0;
    while (i < text.size() && x < max_x) {
        std::size_t start = i;
        auto d = text::decode_at(text, i);
        char32_t cp = d.cp;
        std::size_t len = d.len;
        // Advanced before the width checks, so that the `continue` for zero-width characters
        // cannot loop on the same bytes.
        i += len;
        int cw = text::char_width(cp);
        if (cw == 0) {
            // A combining mark joins the character before it; a control character is dropped.
            if (!text::is_control(cp) && x > 0) at(x - 1, y).symbol.append(text.substr(start, len));
            continue;
        }
        // A wide character is drawn whole or not at all: with `max_x` 5 and x 4, 4 + 2 > 5 ends
        // the text and 4 is returned.
        if (x + cw > max_x) break;
        Cell& c = at(x, y);
        c.symbol = d.invalid() ? std::string(text::kReplacement) : std::string(text.substr(start, len));
        c.style = style;
        c.continuation = false;
        // The second column of a wide character holds no symbol of its own: `diff` skips it and
        // `row` does not show the character twice. The check against `max_x` above guarantees that
        // x + 1 is inside the row.
        if (cw == 2) {
            Cell& d = at(x + 1, y);
            d.symbol.clear();
            d.style = style;
            d.continuation = true;
        }
        x = static_cast<std::uint16_t>(x + cw);
    }
    return x;
}

// The patch is laid over each span's own style: a Default colour in it means "keep the span's
// colour", and bold can be added but not taken away.
std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_x,
                               const std::optional<Style>& patch) {
    for (const auto& span : line) {
        Style st = span.style;
        if (patch) {
            if (patch->fg != Color::Default) st.fg = patch->fg;
            if (patch->bg != Color::Default) st.bg = patch->bg;
            st.bold = st.bold || patch->bold;
        }
        x = set_text(x, y, span.text, st, max_x);
        if (x >= max_x) break;
    }
    return x;
}

// Replaces the cells with styled spaces, so text already there is erased. Parts of the rectangle
// outside the buffer are ignored.
void Buffer::fill(Rect r, Style style) {
    for (std::uint16_t y = r.y; y < r.y + r.h && y < h_; ++y)
        for (std::uint16_t x = r.x; x < r.x + r.w && x < w_; ++x) at(x, y) = Cell{" ", style, false};
}

std::string Buffer::row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < w_; ++x) out += at(x, y).symbol;
    return out;
}

// Draws a filled frame and returns the area inside it. A block of 10 by 4 at (2, 1) has its right
// edge at column 11 and its bottom at row 4, and returns {3, 2, 8, 2}. Less than 2 columns or rows
// leaves no inside, so the returned area is empty.
Rect draw_block(Buffer& buf, Rect a, std::string_view title, Style style) {
    if (a.w == 0 || a.h == 0) return {a.x, a.y, 0, 0};
    buf.fill(a, style);
    std::uint16_t right = a.x + a.w - 1, bottom = a.y + a.h - 1;
    for (std::uint16_t x = a.x; x <= right; ++x) {
        buf.set_text(x, a.y, "─", style, x + 1);
        buf.set_text(x, bottom, "─", style, x + 1);
    }
    for (std::uint16_t y = a.y; y <= bottom; ++y) {
        buf.set_text(a.x, y, "│", style, a.x + 1);
        buf.set_text(right, y, "│", style, right + 1);
    }
    // The corners come after the edges because both edge loops also wrote to the corner cells.
    buf.set_text(a.x, a.y, "┌", style, a.x + 1);
    buf.set_text(right, a.y, "┐", style, right + 1);
    buf.set_text(a.x, bottom, "└", style, a.x + 1);
    buf.set_text(right, bottom, "┘", style, right + 1);
    // Written over the top edge, starting after the left corner; `right` as the exclusive limit
    // keeps the right corner when the title is too long.
    if (!title.empty() && a.w > 2) buf.set_text(a.x + 1, a.y, title, style, right);
    if (a.w < 2 || a.h < 2) return {a.x, a.y, 0, 0};
    return {static_cast<std::uint16_t>(a.x + 1), static_cast<std::uint16_t>(a.y + 1),
            static_cast<std::uint16_t>(a.w - 2), static_cast<std::uint16_t>(a.h - 2)};
}

// Puts one line on each row without wrapping. `patches` goes by line index, not by row: with
// `scroll` 10, row 2 shows `lines[12]` with `patches[12]`. It may be shorter than `lines`; the
// lines past its end get no patch.
void draw_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines, std::size_t scroll,
                    const std::vector<std::optional<Style>>& patches) {
    for (std::uint16_t row = 0; row < area.h; ++row) {
        std::size_t i = scroll + row;
        if (i >= lines.size()) break;
        std::optional<Style> patch = i < patches.size() ? patches[i] : std::nullopt;
        // Filled before the text is written, so that the patch's background reaches the full width
        // of the area and not just the end of the text.
        if (patch) buf.fill({area.x, static_cast<std::uint16_t>(area.y + row), area.w, 1}, *patch);
        buf.set_line(area.x, area.y + row, lines[i], area.x + area.w, patch);
    }
}

namespace {

int fg_code(Color c) {
    switch (c) {
        case Color::Default: return 39;
        case Color::Black: return 30;
        case Color::Cyan: return 36;
        case Color::Yellow: return 33;
        case Color::White: return 37;
        case Color::DarkGray: return 90;
    }
    return 39;
}

// Starts with a reset (0), so nothing of the style before it carries over. Background codes are
// the foreground codes plus 10: bold yellow on the default background gives `0;33;49;1`.
std::string sgr(const Style& s) {
    return fmt::format("\x1b[0;{};{}{}m", fg_code(s.fg), fg_code(s.bg) + 10, s.bold ? ";1" : "");
}

}  // namespace

// Emits just the cells that differ, or clears the screen and emits every cell when the sizes
// differ, as `prev` then cannot be compared by position. The cursor is hidden each time and is not
// shown again here; `kLeaveScreen` does that.
std::string diff(const Buffer& prev, const Buffer& next) {
    bool full = prev.width() != next.width() || prev.height() != next.height();
    std::string out;
    if (full) out += "\x1b[0m\x1b[2J";
    out += "\x1b[?25l";
    std::optional<Style> current;
    for (std::uint16_t y = 0; y < next.height(); ++y) {
        // The column where the terminal's cursor stands on this row, or -1 when unknown, so the
        // first cell written on a row gets an explicit move. If columns 3 and 4 both changed, the
        // move to 3 serves both, as printing 3 leaves the cursor at 4.
        int cursor_x = -1;
        for (std::uint16_t x = 0; x < next.width(); ++x) {
            const Cell& c = next.at(x, y);
            if (c.continuation) continue;
            if (!full && c == prev.at(x, y)) {
                // Continuation cells are skipped above, so a change in one must be noticed at its
                // leading cell, which is then printed again even though it is itself unchanged.
                bool wide_changed = x + 1 < next.width() && next.at(x + 1, y).continuation &&
                                    !(next.at(x + 1, y) == prev.at(x + 1, y));
                if (!wide_changed) continue;
            }
            if (cursor_x != x) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
            // `current` lives across rows, so a run of cells in one style costs a single style
            // sequence.
            if (!current || !(*current == c.style)) {
                out += sgr(c.style);
                current = c.style;
            }
            out += c.symbol.empty() ? " " : c.symbol;
            bool wide = x + 1 < next.width() && next.at(x + 1, y).continuation;
            cursor_x = x + (wide ? 2 : 1);
        }
    }
    out += "\x1b[0m";
    return out;
}

namespace {

Event key(KeyCode code, char32_t ch = 0, bool ctrl = false) {
    Event e;
    e.kind = Event::Kind::Key;
    e.key = KeyEvent{code, ch, ctrl, false};
    return e;
}

Event other(Event::Kind kind) {
    Event e;
    e.kind = kind;
    return e;
}

// A mouse report's button code (modifier bits allowed) and 1-based cell.
Event mouse(long button, long x, long y) {
    Event e;
    e.kind = Event::Kind::Mouse;
    // Bits 4, 8 and 16 are the modifiers: a wheel-up with one held, 68, becomes 64 again.
    long b = button & ~(4 | 8 | 16);
    e.mouse.action = b == 64 ? MouseEvent::Action::WheelUp
                   : b == 65 ? MouseEvent::Action::WheelDown
                             : MouseEvent::Action::Other;
    // Changes to 0-based and clamps before narrowing, so a reported 0 stays at 0 and a huge value
    // cannot wrap around.
    auto cell = [](long v) { return static_cast<std::uint16_t>(std::clamp(v - 1, 0L, 65535L)); };
    e.mouse.x = cell(x);
    e.mouse.y = cell(y);
    return e;
}

// "b;x;y" as three numbers; anything else is no mouse report.
bool mouse_numbers(std::string_view params, long& b, long& x, long& y) {
    long v[3] = {0, 0, 0};
    std::size_t n = 0;
    bool digit = false;
    for (char c : params) {
        if (c >= '0' && c <= '9') {
            // The cap keeps a long run of digits from overflowing; it is still above the 65535
            // that `mouse` clamps cells to.
            v[n] = std::min(v[n] * 10 + (c - '0'), 100000L);
            digit = true;
        } else if (c == ';' && digit && n < 2) {
            ++n;
            digit = false;
        } else {
            return false;
        }
    }
    // Needs two separators and a digit in each field: "64;10;5" passes, "64;;5" and "64;10;" do
    // not. The outputs are written only on success.
    if (n != 2 || !digit) return false;
    b = v[0];
    x = v[1];
    y = v[2];
    return true;
}

}  // namespace

// Takes one event off the front of `b` and leaves the bytes after it. Nothing is returned, and `b`
// is left as it was, when it is empty or holds only the start of a sequence. With `final` set no
// more bytes are expected, so what is there is consumed as an event instead.
std::optional<Event> decode(std::string& b, bool final) {
    if (b.empty()) return std::nullopt;
    unsigned char c = static_cast<unsigned char>(b[0]);
    auto take = [&](std::size_t n, Event e) {
        b.erase(0, n);
        return std::optional<Event>(e);
    };
    if (c == 0x1b) {
        // A lone ESC may be the Esc key or the start of a sequence; only `final` settles it.
        if (b.size() == 1) return final ? take(1, key(KeyCode::Esc)) : std::nullopt;
        char k = b[1];
        if (k == 'O') {
            if (b.size() < 3) return final ? take(2, key(KeyCode::Other)) : std::nullopt;
            switch (b[2]) {
                case 'A': return take(3, key(KeyCode::Up));
                case 'B': return take(3, key(KeyCode::Down));
                case 'C': return take(3, key(KeyCode::Right));
                case 'D': return take(3, key(KeyCode::Left));
                default: return take(3, key(KeyCode::Other));
            }
        }
        // The first ESC is a key press of its own; the second stays in the buffer, where it may
        // begin another sequence.
        if (k == 0x1b) return take(1, key(KeyCode::Esc));
        if (k != '[') {
            // ESC before a key is how terminals send Alt with that key: decode the key after it and
            // mark it, so that Alt+x is an x and never the Esc that quits or cancels.
            std::string rest = b.substr(1);
            auto inner = decode(rest, final);
            if (!inner) return std::nullopt;
            if (inner->kind == Event::Kind::Key) inner->key.alt = true;
            // `inner` was decoded from a copy, so the same bytes are removed here, plus the ESC.
            // For ESC x q, `rest` shrinks from "xq" to "q" and 3 - 1 = 2 bytes go, leaving "q".
            b.erase(0, b.size() - rest.size());
            return inner;
        }
        // X10 mouse: ESC [ M and three raw bytes, which may look like anything.
        if (b.size() >= 3 && b[2] == 'M') {
            // Handled before the general scan, which would take the M as the end of the sequence
            // and leave the three raw bytes to be read as typed keys.
            if (b.size() < 6) return final ? take(b.size(), other(Event::Kind::Mouse)) : std::nullopt;
            auto raw = [&](std::size_t i) { return static_cast<long>(static_cast<unsigned char>(b[i])) - 32; };
            return take(6, mouse(raw(3), raw(4), raw(5)));
        }
        // A bracketed paste becomes a single event and its text is dropped, so pasted characters
        // do not act as key commands.
        if (b.compare(0, 6, "\x1b[200~") == 0) {
            auto end = b.find("\x1b[201~");
            if (end == std::string::npos) return final ? take(b.size(), other(Event::Kind::Paste)) : std::nullopt;
            return take(end + 6, other(Event::Kind::Paste));
        }
        // Parameter and intermediate bytes run from 0x20 to 0x3f, and the first byte outside that
        // range ends the sequence. For ESC [ 1 ; 5 A, `i` stops at 5, `params` is "1;5" and `n` is
        // 6.
        std::size_t i = 2;
        while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x20 && static_cast<unsigned char>(b[i]) <= 0x3f) ++i;
        if (i >= b.size()) return final ? take(b.size(), key(KeyCode::Other)) : std::nullopt;
        char fin = b[i];
        std::string_view params(b.data() + 2, i - 2);
        std::size_t n = i + 1;
        long mb = 0, mx = 0, my = 0;
        if (params.starts_with("<")) {
            // SGR: a press ends in M, a release in m; only presses of the wheel act.
            if (fin == 'M' && mouse_numbers(params.substr(1), mb, mx, my)) return take(n, mouse(mb, mx, my));
            return take(n, other(Event::Kind::Mouse));
        }
        if (fin == 'M' && !params.empty()) {  // urxvt
            // This form adds 32 to the button but not to the cell: "96;10;5" is button 64, a
            // wheel-up at column 9, row 4 counted from 0.
            if (mouse_numbers(params, mb, mx, my)) return take(n, mouse(mb - 32, mx, my));
            return take(n, other(Event::Kind::Mouse));
        }
        if ((fin == 'I' || fin == 'O') && params.empty()) return take(n, other(Event::Kind::Focus));
        // A modifier after "1;" is ignored, so Ctrl+Up is reported as a plain Up.
        if (params.empty() || params == "1" || params.starts_with("1;")) {
            switch (fin) {
                case 'A': return take(n, key(KeyCode::Up));
                case 'B': return take(n, key(KeyCode::Down));
                case 'C': return take(n, key(KeyCode::Right));
                case 'D': return take(n, key(KeyCode::Left));
                default: break;
            }
        }
        // Unknown sequences are consumed whole, so that their tail does not show up as typed
        // characters.
        return take(n, key(KeyCode::Other));
    }
    if (c == '\r' || c == '\n') return take(1, key(KeyCode::Enter));
    if (c == '\t') return take(1, key(KeyCode::Tab));
    if (c == 0x7f || c == 0x08) return take(1, key(KeyCode::Backspace));
    // Maps 1 to 26 onto a to z: Ctrl-C is byte 3, and 'a' + 3 - 1 is 'c'.
    if (c >= 0x01 && c <= 0x1a) return take(1, key(KeyCode::Char, static_cast<char32_t>('a' + c - 1), true));
    if (c < 0x20) return take(1, key(KeyCode::Other));
    // One UTF-8 character.
    std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // The lead byte tells the length: 0xe2 needs 3 bytes, so a character split between two reads
    // waits for the rest.
    if (b.size() < need) return final ? take(b.size(), key(KeyCode::Other)) : std::nullopt;
    auto [cp, len] = text::decode_at(b, 0);
    return take(len, key(KeyCode::Char, cp));
}

// Bounds what `enter_raw` and `leave_raw` copy through `saved_` with memcpy.
static_assert(sizeof(termios) <= 128);

namespace {

// A terminating signal while the screen is ours still gives the user a working terminal back:
// the handler restores the saved mode and the normal screen, then lets the signal take its course.
constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
// Signal handlers take no arguments of ours, so the modes and the descriptor they need are kept
// here, filled by `install_guard` before it installs the handlers.
termios g_saved_mode{};
termios g_raw_mode{};
int g_screen_fd = STDOUT_FILENO;
// Same order as `kFatalSignals`; a signal added there needs this size and the loops over 3 changed
// too.
struct sigaction g_previous[3];
struct sigaction g_previous_tstp {};
struct sigaction g_previous_cont {};
volatile sig_atomic_t g_guard_active = 0;
volatile sig_atomic_t g_stopping = 0;
volatile sig_atomic_t g_repaint = 0;

// Also shows the cursor, which `diff` hides with every frame.
constexpr char kLeaveScreen[] = "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h";
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";

// Called from signal handlers, so it uses nothing but write(2). An error other than an
// interruption ends it silently, as a handler has nobody to report to.
void write_raw(const char* text, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(g_screen_fd, text, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Takes the screen again after the process was continued: raw mode, the alternate screen and mouse
// reporting, and a full repaint on the next pass of the main loop.
void take_screen_again() {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_mode);
    write_raw(kEnterScreen, sizeof kEnterScreen - 1);
    g_repaint = 1;
}

// Job control (Ctrl-Z, or SIGTSTP from outside): the terminal is handed back as it was found before
// the process stops, and taken again when it continues.
extern "C" void stop_on_signal(int) {
    // The handler may interrupt code that is about to read errno, so its value is put back at the
    // end.
    int saved_errno = errno;
    if (g_guard_active) {
        // On continue, SIGCONT's handler runs as well; this flag makes it leave the screen to this
        // one, so it is taken once.
        g_stopping = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
        write_raw(kLeaveScreen, sizeof kLeaveScreen - 1);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction mine {};
    // With the default action in place the raise below really stops the process; `mine` keeps this
    // handler so that it can be put back for the next stop.
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    // A signal is blocked while its own handler runs. Without this the raise would stay pending
    // until the handler returned, and would then call it again instead of stopping.
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);  // stops here until SIGCONT
    sigaction(SIGTSTP, &mine, nullptr);
    if (g_guard_active) take_screen_again();
    g_stopping = 0;
    errno = saved_errno;
}

// A stop the process could not see (SIGSTOP): the shell may have changed the terminal's modes, so
// they are set again on every continue.
extern "C" void continue_on_signal(int) {
    int saved_errno = errno;
    if (g_guard_active && !g_stopping) take_screen_again();
    errno = saved_errno;
}

extern "C" void restore_on_signal(int sig) {
    if (g_guard_active) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_mode);
        write_raw(kLeaveScreen, sizeof kLeaveScreen - 1);
        g_guard_active = 0;
    }
    // The earlier action goes back before the raise. The signal is blocked until this handler
    // returns and is then delivered to that action, so by default the process still dies of the
    // signal.
    for (std::size_t i = 0; i < 3; ++i)
        if (kFatalSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
    raise(sig);
}

void install_guard(const termios& saved, const termios& raw, int screen_fd) {
    g_saved_mode = saved;
    g_raw_mode = raw;
    g_screen_fd = screen_fd;
    // Set before the handlers are installed, so that each of them finds the guard on from its
    // first call.
    g_guard_active = 1;
    struct sigaction sa {};
    sa.sa_handler = restore_on_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < 3; ++i) sigaction(kFatalSignals[i], &sa, &g_previous[i]);
    struct sigaction stop {};
    stop.sa_handler = stop_on_signal;
    sigemptyset(&stop.sa_mask);
    // Lets an interrupted read or write carry on after the stop instead of failing with EINTR.
    stop.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &stop, &g_previous_tstp);
    struct sigaction cont {};
    cont.sa_handler = continue_on_signal;
    sigemptyset(&cont.sa_mask);
    cont.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &cont, &g_previous_cont);
}

// Does nothing when no guard is active, so calling it twice is harmless. The flag is cleared
// first, so a signal that arrives midway leaves the terminal alone.
void remove_guard() {
    if (!g_guard_active) return;
    g_guard_active = 0;
    for (std::size_t i = 0; i < 3; ++i) sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    sigaction(SIGTSTP, &g_previous_tstp, nullptr);
    sigaction(SIGCONT, &g_previous_cont, nullptr);
}

}  // namespace

namespace {

// One flag and one saved action serve every InterruptWatch, so their lifetimes must not overlap.
volatile sig_atomic_t g_interrupted = 0;
struct sigaction g_previous_int {};

extern "C" void note_interrupt(int) { g_interrupted = 1; }

}  // namespace

InterruptWatch::InterruptWatch() {
    // Forgets an interrupt noted during an earlier watch.
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_previous_int);
}

InterruptWatch::~InterruptWatch() { sigaction(SIGINT, &g_previous_int, nullptr); }

bool InterruptWatch::interrupted() { return g_interrupted != 0; }

// Raw mode turns off the terminal's own signal keys, so Ctrl-Z arrives as a key and the stop has
// to be sent from here.
void suspend() {
    // The whole process group stops, as it would for the terminal's own Ctrl-Z; the handler above
    // gives the terminal back first.
    ::kill(0, SIGTSTP);
}

// Reading the request clears it: several continues between two calls lead to one repaint.
bool take_repaint_request() {
    if (!g_repaint) return false;
    g_repaint = 0;
    return true;
}

// Switches the input to raw mode; it does not itself send `kEnterScreen`. It must not be called
// again before `leave_raw`, or the raw mode would be saved as the one to restore.
std::expected<void, std::string> Tty::enter_raw() {
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::memcpy(saved_, &t, sizeof t);
    termios raw = t;
    cfmakeraw(&raw);
    // Comes before the mode change, so that there is no moment in raw mode in which a fatal signal
    // would leave the terminal raw. A failed change takes the guard down again.
    install_guard(t, raw, out_fd_);
    t = raw;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) {
        remove_guard();
        return std::unexpected(std::string(std::strerror(errno)));
    }
    raw_ = true;
    return {};
}

// Does nothing when raw mode is not on. If restoring the mode fails, `raw_` stays true and the
// call can be repeated. Input not yet read is discarded.
std::expected<void, std::string> Tty::leave_raw() {
    if (!raw_) return {};
    termios t{};
    std::memcpy(&t, saved_, sizeof t);
    remove_guard();
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) return std::unexpected(std::string(std::strerror(errno)));
    raw_ = false;
    return {};
}

// A write may accept only part of the bytes, so it goes on until all are sent or a real error
// occurs.
std::expected<void, std::string> Tty::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Columns first, then rows.
std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> Tty::size() const {
    winsize ws{};
    if (ioctl(out_fd_, TIOCGWINSZ, &ws) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::pair<std::uint16_t, std::uint16_t>{ws.ws_col, ws.ws_row};
}

// An empty optional means that nothing arrived in time or that a signal cut the wait short; an
// error means that the terminal failed or its input ended. One read may bring several events: for
// "ab" this call returns the a, and the next one returns the b without waiting.
std::expected<std::optional<Event>, std::string> Tty::poll_event(int timeout_ms) {
    auto read_some = [&](int wait_ms) -> std::expected<bool, std::string> {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0) {
            // Reported as no input, so the caller's loop gets to run and can see a repaint request
            // set by the handler.
            if (errno == EINTR) return false;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (r == 0) return false;
        char chunk[1024];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return false;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // Treated as an error because input that has ended stays readable, and the caller would
        // otherwise spin on it.
        if (n == 0) return std::unexpected(std::string("end of input on the terminal"));
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    if (pending_.empty()) {
        auto got = read_some(timeout_ms);
        if (!got) return pass_error(got);
        if (!*got) return std::optional<Event>{};
    }
    if (auto e = decode(pending_, false)) return e;
    // An unfinished sequence: give the rest of it a moment to arrive, then take it as it is.
    auto got = read_some(5);
    if (!got) return pass_error(got);
    if (auto e = decode(pending_, false)) return e;
    // Still unfinished after the extra wait of up to 5 ms: a lone ESC is now the Esc key, while an
    // ESC whose "[A" came within that time was already returned as Up.
    return decode(pending_, true);
}

}  // namespace vornale::inspect::term
