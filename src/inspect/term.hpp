// The inspector's small terminal layer: styled text, a cell buffer with clipped drawing, bordered
// boxes, a diffing flush, raw mode on the controlling terminal and key decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale::inspect::term {

enum class Color : std::uint8_t { Default, Black, Cyan, Yellow, White, DarkGray };

struct Style {
    Color fg = Color::Default;
    Color bg = Color::Default;
    bool bold = false;
    friend bool operator==(const Style&, const Style&) = default;
};

struct Span {
    std::string text;
    Style style;
};
using Line = std::vector<Span>;

Line plain(std::string text);
Line styled(std::string text, Style style);
// The line's text without styles.
std::string line_text(const Line& line);

struct Rect {
    std::uint16_t x = 0, y = 0, w = 0, h = 0;
};

struct Cell {
    std::string symbol = " ";
    Style style;
    bool continuation = false;  // second column of a wide character
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Display columns of a text; control characters are never written to the terminal and take none.
int text_width(std::string_view text);

class Buffer {
public:
    Buffer() = default;
    Buffer(std::uint16_t w, std::uint16_t h) : w_(w), h_(h), cells_(std::size_t(w) * h) {}
    std::uint16_t width() const noexcept { return w_; }
    std::uint16_t height() const noexcept { return h_; }
    Rect area() const noexcept { return {0, 0, w_, h_}; }
    const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[std::size_t(y) * w_ + x]; }
    Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[std::size_t(y) * w_ + x]; }

    // Writes text from (x, y) clipped to `max_x` (exclusive); `patch` overrides the spans' colours
    // where it sets them. Returns the column after the last cell written.
    std::uint16_t set_text(std::uint16_t x, std::uint16_t y, std::string_view text, Style style, std::uint16_t max_x);
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_x,
                           const std::optional<Style>& patch = std::nullopt);
    void fill(Rect r, Style style);
    // Row text for tests, wide characters once.
    std::string row(std::uint16_t y) const;

private:
    std::uint16_t w_ = 0, h_ = 0;
    std::vector<Cell> cells_;
};

// A single-line bordered box with an optional title; returns the inner area.
Rect draw_block(Buffer& buf, Rect area, std::string_view title, Style style = {});
// Lines from `scroll` on, one per row, cut at the right edge.
void draw_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines, std::size_t scroll,
                    const std::vector<std::optional<Style>>& patches = {});

// The bytes that turn a screen showing `prev` into `next` (everything when sizes differ).
std::string diff(const Buffer& prev, const Buffer& next);

enum class KeyCode : std::uint8_t { Backspace, Enter, Left, Right, Up, Down, Tab, Esc, Char, Other };

struct KeyEvent {
    KeyCode code = KeyCode::Other;
    char32_t ch = 0;
    bool ctrl = false;
    bool alt = false;  // the key came after an ESC prefix
};

struct MouseEvent {
    enum class Action : std::uint8_t { WheelUp, WheelDown, Other } action = Action::Other;
    std::uint16_t x = 0, y = 0;  // cell of the pointer, from 0
};

struct Event {
    enum class Kind { Key, Mouse, Focus, Paste, Other } kind = Kind::Other;
    KeyEvent key;
    MouseEvent mouse;
};

// Takes one event off the front of `bytes`. `final` says no further bytes are coming soon, so a
// lone ESC (or an unfinished sequence) is complete. nullopt: more bytes are needed.
std::optional<Event> decode(std::string& bytes, bool final);

// While it lives, SIGINT from outside (kill -INT, a parent's interrupt) only sets a flag that the
// main loop reads, so the inspector ends like `q` and the interpreter never sees a KeyboardInterrupt.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    static bool interrupted();
};

// Ctrl-Z: stops the process group like the terminal's own suspend key; the terminal is given back
// while stopped and taken again on continue.
void suspend();
// Whether the screen was taken again after a stop (or a continue) since the last call: the next
// frame must be drawn whole.
bool take_repaint_request();

// The controlling terminal on standard input and output.
class Tty {
public:
    // Screen output goes to `fd` (a duplicate of standard output taken before the inspector holds
    // the process's own output); input stays on standard input.
    void set_output(int fd) { out_fd_ = fd; }
    int output() const noexcept { return out_fd_; }
    std::expected<void, std::string> enter_raw();
    std::expected<void, std::string> leave_raw();
    std::expected<void, std::string> write(std::string_view bytes);
    std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> size() const;
    // Waits up to `timeout_ms` for input; returns the next event when one is complete.
    std::expected<std::optional<Event>, std::string> poll_event(int timeout_ms);

private:
    bool raw_ = false;
    int out_fd_ = 1;
    std::string pending_;
    unsigned char saved_[128] = {};  // struct termios, kept opaque here
};

}  // namespace vornale::inspect::term
