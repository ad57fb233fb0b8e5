#include "report/progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/colors.hpp"
#include "core/console.hpp"
#include "core/relay.hpp"
#include "core/text/utf8.hpp"
#include "report/format/diagnostic.hpp"

namespace vornale::report {

namespace {

constexpr std::string_view kTicks[] = {"⣾", "⣷", "⣯", "⣟", "⡿", "⢿", "⣻", "⣽"};
constexpr std::string_view kClearLine = "\r\x1b[K";
// How long a test that read the terminal itself (getpass) gets to end the answer's line there.
constexpr auto kLineEndAfterRead = std::chrono::milliseconds(500);

void write_stderr(std::string_view text) {
    // While tests print through the relay, it writes the bar too, in its place among their output.
    if (console::relay_bar_output(text)) return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(console::err_fd(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::size_t stderr_columns() {
    struct winsize ws {};
    if (ioctl(console::err_fd(), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t length, bool color)
    : ProgressBar(length, color, write_stderr, console::can_redraw(console::err_fd()), 0) {
    shares_terminal_ = draw_;
}

ProgressBar::ProgressBar(std::uint64_t length, bool color, Writer writer, bool draw, std::size_t columns)
    : length_(length), color_(color), draw_(draw), fixed_columns_(columns), writer_(std::move(writer)) {
    if (draw_ && !fixed_columns_) columns_ = stderr_columns();
}

ProgressBar::~ProgressBar() {
    stop_ticker();
    stop_keys_.reset();
}

void ProgressBar::stop_ticker() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    if (ticker_.joinable() || finished_) return;
    // Without a thread to spare the bar still moves with every result; it only stops spinning.
    try {
        start_ticker(interval);
    } catch (const std::system_error&) {
    }
}

void ProgressBar::start_ticker(std::chrono::milliseconds interval) {
    if (shares_terminal_) stop_keys_.emplace();
    ticker_ = std::thread([this, interval] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (cv_.wait_for(lock, interval, [this] { return stop_; })) break;
            if (shares_terminal_ && terminal_taken_locked()) continue;
            spinner_ = (spinner_ + 1) % std::size(kTicks);
            // The terminal's width is looked up once per tick, not once per printed line.
            if (!fixed_columns_) columns_ = stderr_columns();
            std::string out;
            draw_locked(out);
            if (!out.empty()) writer_(out);
        }
    });
}

void ProgressBar::set_message(std::string message) {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
}

void ProgressBar::inc(std::uint64_t delta) {
    std::lock_guard lock(mutex_);
    position_ += delta;
}

std::uint64_t ProgressBar::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

std::size_t ProgressBar::columns() const {
    std::lock_guard lock(mutex_);
    if (!draw_) return 0;
    return fixed_columns_ ? fixed_columns_ : columns_;
}

std::string ProgressBar::render() const {
    std::lock_guard lock(mutex_);
    return render_locked();
}

std::string ProgressBar::render_locked() const {
    std::string line = fmt::format("  {}/{}  ", position_, length_);
    if (color_) {
        line += colors::color_cyan(finished_ ? std::string_view() : kTicks[spinner_], true);
        line += "  ";
    }
    line += message_;
    return line;
}

void ProgressBar::draw_locked(std::string& out) {
    if (!draw_ || finished_) return;
    std::string line = render_locked();
    std::size_t columns = fixed_columns_ ? fixed_columns_ : columns_;
    if (columns > 1) {
        // Only the message can be long; the rest of the line is short and fixed. One column is
        // left free so the cursor never wraps to a new line.
        std::size_t visible = text::terminal_width(line);
        if (visible > columns - 1) {
            std::size_t head = visible - text::terminal_width(message_);
            if (head <= columns - 1) {
                line.resize(line.size() - message_.size());
                line += text::cut_to_width(message_, columns - 1 - head);
            } else {
                // Too narrow even for the position and spinner: the plain position, cut to fit.
                line = std::string(text::cut_to_width(fmt::format("  {}/{}", position_, length_), columns - 1));
            }
        }
    }
    out += kClearLine;
    out += line;
    drawn_ = true;
}

bool ProgressBar::terminal_taken_locked() {
    if (stop_keys_ && stop_keys_->take()) {
        // Nothing of the bar stays on the screen while the shell has it; the lock is kept, so no
        // frame is drawn before the run stops, and the next tick after `fg` draws one again.
        give_terminal_locked();
        console::stop_as_asked();
        typing_ = false;
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (const auto typed = console::waiting_for_typed_input(); typed != console::TypedInput::none) {
        if (!typing_) give_terminal_locked(typed == console::TypedInput::terminal);
        typing_ = true;
        typed_until_ = typed == console::TypedInput::terminal ? now + kLineEndAfterRead : std::chrono::steady_clock::time_point{};
        return true;
    }
    if (typing_ && now < typed_until_) return true;
    typing_ = false;
    return false;
}

void ProgressBar::give_terminal_locked(bool prompt_on_terminal) {
    if (!console::relay_hold(prompt_on_terminal) && drawn_) writer_(kClearLine);
    drawn_ = false;
}

void ProgressBar::clear_locked() {
    if (drawn_) writer_(kClearLine);
    drawn_ = false;
}

void ProgressBar::print_above(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string out;
    if (drawn_) out += kClearLine;
    out += text;
    out += '\n';
    drawn_ = false;
    // A line printed while a person types goes where the cursor is; the bar waits for the answer.
    if (!typing_) draw_locked(out);
    writer_(out);
}

void ProgressBar::finish_and_clear() {
    stop_ticker();
    {
        std::lock_guard lock(mutex_);
        clear_locked();
        finished_ = true;
    }
    // Ctrl-Z is the terminal's own again; one that came too late for the ticker stops the run now,
    // with the bar gone.
    stop_keys_.reset();
}

}  // namespace vornale::report
