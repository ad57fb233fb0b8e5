// Stopping a run: Ctrl-C (SIGINT), SIGTERM and SIGHUP. While a `Guard` lives, these go to the run's
// own handler instead of Python's: the first one asks the run to stop (no new test starts; a test
// running in this interpreter gets KeyboardInterrupt), and the run then ends cleanly with its
// fixtures torn down and its reports written; a second one ends the process at once.
//
// The handler runs as a Python signal handler, so on the main thread between bytecodes, or when C++
// code calls `poll` (which long waits outside Python must do now and then).
#pragma once

namespace vornale::interrupt {

// Clears any earlier request and installs the handler for SIGTERM and SIGHUP, and with
// `handle_sigint` for SIGINT too, for its lifetime; needs the interpreter lock and the main thread
// (elsewhere it installs nothing). A signal the run was started with ignored (`nohup`, a background
// job) stays ignored. The previous handlers come back at the end. Without the SIGINT handler (the
// debugger owns Ctrl-C), a test ended by KeyboardInterrupt still stops the run.
class Guard {
public:
    explicit Guard(bool handle_sigint);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Marks project code running in this interpreter (a test, or the imports of collection): a first
// stop signal raises KeyboardInterrupt into it. When the outermost scope ends, the run's handlers
// are put back where the code replaced or ignored them, and their signals unblocked on this thread
// where it blocked them.
class TestScope {
public:
    TestScope() noexcept;
    ~TestScope();
    TestScope(const TestScope&) = delete;
    TestScope& operator=(const TestScope&) = delete;
};

// A stop was asked: a first stop signal, or a KeyboardInterrupt that ended a test.
bool requested() noexcept;
void request() noexcept;

// The stop came from SIGTERM or SIGHUP, which reach the runner alone: the tests running on workers
// must be interrupted by the run itself (a Ctrl-C at a terminal reaches the workers directly).
bool interrupt_workers() noexcept;

// Runs Python's pending signal handlers, so that a signal that came while only C++ code ran is
// seen, then answers `requested`. Needs the interpreter lock.
bool poll() noexcept;

}  // namespace vornale::interrupt
