// The run's own standard output and standard error. A test running in this interpreter may close
// or redirect descriptors 1 and 2 (os.close(1), os.dup2(devnull, 2)); the run's reports, progress
// bar and log lines still reach the user, because they go to duplicates taken before any test code
// ran.
#pragma once

#include <cstdio>
#include <string_view>

namespace vornale::console {

// Takes fresh duplicates of descriptors 1 and 2 (replacing those of an earlier run in the same
// process). Without them (a descriptor already closed) the plain streams are used.
void take();

// The run's standard output and error: unbuffered FILE streams on the duplicates, or stdout and
// stderr before `take` or without a duplicate.
std::FILE* out() noexcept;
std::FILE* err() noexcept;
// The descriptors under `out()` and `err()`, for writers that bypass stdio and for asking the
// terminal its size.
int out_fd() noexcept;
int err_fd() noexcept;

// Whether what is drawn on `fd` may move the cursor and erase (a progress bar redrawn in place): a
// terminal, unless TERM says "dumb", a terminal that knows no escape sequences.
bool can_redraw(int fd) noexcept;

// Write the whole text to the run's standard output or error and flush; errors are dropped (a closed
// terminal must not fail the run).
void write_out(std::string_view text) noexcept;
void write_err(std::string_view text) noexcept;

// A message of the run's own on standard error: above the progress bar while one is shown (the bar
// places the line breaks around it), plainly otherwise. Not for a caller holding the bar's slot.
void print_err(std::string_view text) noexcept;

// Points descriptors 1 and 2 back at the run's output when a test left them closed or elsewhere, so
// that Python-side printing after the tests (coverage, plugin reporters) reaches the user too.
void restore_standard() noexcept;

}  // namespace vornale::console
