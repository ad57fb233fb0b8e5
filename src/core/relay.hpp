// What tests print, relayed to the run's own output. While a run goes on, descriptors 1 and 2 of this
// process (and so of the workers it starts) lead into the relay instead of the terminal or pipe the
// run was given: a pseudo-terminal where that output is a terminal, so that a test still finds
// isatty() true and the terminal's size, and a pipe otherwise. A small program of the package
// (`vornale-relay`, core/relay_process.cpp) copies what arrives, as it arrives, to the run's output. While the progress bar is drawn, the bar's own
// output goes through that process too, which keeps the two apart: test output is written above the
// bar, and a line not yet ended is shown whole on a row of its own above the bar until its end comes.
//
// A process, not a thread: project code (a conftest, a test module, a test that forks) never finds a
// thread of the run's own beside it. A program started afresh, not a fork of the run: it shares no
// memory with the run, whose pages would otherwise be copied as the run writes them.
//
// This is not capture: nothing is kept or attached to reports. It keeps what tests print from tearing
// the bar, and an output that is closed or broken (`vornale run | head`) from ever failing a test:
// the relay keeps reading and drops what cannot be written.
#pragma once

#include <string_view>

namespace vornale::console {

// Starts relaying descriptors 1 and 2 to the run's output (`console::take` must have run). Does
// nothing when a relay already runs, or when its pipes or process cannot be had: tests then write to
// the run's output directly, as without a relay.
void start_relay();

// Waits until the relay has started: `start_relay` does not wait for the process that starts it,
// which ends at once. Call it before project code runs, which must find no child of the run's own
// (os.wait()). When the relay could not start after all, tests write to the run's output directly.
// The other calls below wait first too.
void settle_relay() noexcept;

// Ends relaying: Python's and C's standard streams are flushed into the relay, descriptors 1 and 2
// point at the run's output again, and the relay copies out what is still waiting before it ends.
// Never waits for a process that keeps a relay descriptor open (a test's daemon): what that writes
// later is lost. Safe to call when no relay runs; takes the interpreter lock for the flush.
void stop_relay() noexcept;

// Waits until the relay has copied out what was written to it so far, so that a line the run writes
// next lands after the output of the test before it. Call it holding no progress-bar lock.
void sync_relay() noexcept;

// Hands bytes the progress bar writes on standard error to the relay, which writes them in their
// place among the tests' output; false when no relay runs (the caller writes them itself).
bool relay_bar_output(std::string_view bytes) noexcept;

// Gives the terminal's cursor away for a while (a test waits for what a person types; the run stops
// for Ctrl-Z): the relay clears the bar and puts the line a test left unended back on the cursor's
// row, the cursor after it, before this returns. The next bar output draws the bar again, on the row
// the cursor is on by then. False when no relay draws the bar (the caller clears it itself).
// `prompt_on_terminal`: a test reads the terminal itself (not standard input) and wrote its prompt
// there, after the bar; the prompt stays where it is and only the bar's columns go.
bool relay_hold(bool prompt_on_terminal = false) noexcept;

// Ends the relay on leaving a scope, on every path out of it.
struct RelayScope {
    RelayScope() { start_relay(); }
    ~RelayScope() { stop_relay(); }
    RelayScope(const RelayScope&) = delete;
    RelayScope& operator=(const RelayScope&) = delete;
};

}  // namespace vornale::console
