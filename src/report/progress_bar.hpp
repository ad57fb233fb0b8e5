// The progress bar of the terminal reporter: one line at the bottom of standard error with the
// position, a spinner and a message, redrawn by its own ticker thread. Lines printed through it go
// above the bar. When the stream is not a terminal nothing is drawn, but printed lines still
// appear, one after the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/progress_handle.hpp"
#include "core/terminal_turns.hpp"

namespace vornale::report {

class ProgressBar final : public console::BarSink {
public:
    using Writer = std::function<void(std::string_view)>;

    // Draws on standard error when it is a terminal that can redraw a line (not TERM=dumb).
    ProgressBar(std::uint64_t length, bool color);
    // Draws through `writer` when `draw` is set; `columns` 0 means no width limit.
    ProgressBar(std::uint64_t length, bool color, Writer writer, bool draw, std::size_t columns);
    ~ProgressBar() override;
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void enable_steady_tick(std::chrono::milliseconds interval);
    void set_message(std::string message);
    void inc(std::uint64_t delta);
    void print_above(std::string_view text) override;
    // Stops the ticker and removes the bar from the screen; later prints go out plainly.
    void finish_and_clear();

    // The bar line as it would be drawn now, before fitting it to the terminal.
    std::string render() const;
    std::uint64_t position() const;
    // The columns of the terminal the bar draws on; 0 when it draws nowhere or the width is unknown.
    std::size_t columns() const;

private:
    // Starts the spinner thread; called with the mutex held.
    void start_ticker(std::chrono::milliseconds interval);
    std::string render_locked() const;
    void draw_locked(std::string& out);
    void clear_locked();
    void stop_ticker();
    // Whether the terminal is someone else's at this tick (the run stopped for Ctrl-Z, or a test
    // waits for what a person types), after clearing the bar for them.
    bool terminal_taken_locked();
    // `prompt_on_terminal`: the test wrote its prompt to the terminal itself, after the bar.
    void give_terminal_locked(bool prompt_on_terminal = false);

    mutable std::mutex mutex_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
    bool color_;
    std::string message_;
    std::size_t spinner_ = 0;
    bool finished_ = false;
    bool drawn_ = false;
    bool draw_;
    // The bar draws on the run's own terminal, which the shell and the person at it share.
    bool shares_terminal_ = false;
    bool typing_ = false;  // a test waits for what a person types: no frame until it has it
    // A test that read the terminal itself ends the answer's line there after its read: the bar stays
    // away until then, or its next frame would land on the prompt's row.
    std::chrono::steady_clock::time_point typed_until_{};
    std::optional<console::StopKeyWatch> stop_keys_;
    std::size_t fixed_columns_;
    std::size_t columns_ = 0;
    Writer writer_;

    std::condition_variable cv_;
    bool stop_ = false;
    std::thread ticker_;
};

}  // namespace vornale::report
