// Ctrl-C during a run. While a `Guard` lives, SIGINT goes to the run's own handler instead of
// Python's: the first press asks the run to stop (no new test starts; a test running in this
// interpreter gets KeyboardInterrupt), and the run then ends cleanly with its fixtures torn down and
// its reports written; a second press ends the process at once.
//
// The handler runs as a Python signal handler, so on the main thread between bytecodes, or when C++
// code calls `poll` (which long waits outside Python must do now and then).
#pragma once

namespace vornale::interrupt {

// Clears any earlier request and, with `handle_sigint`, installs the handler for its lifetime; needs
// the interpreter lock and the main thread (elsewhere it installs nothing). The previous handler comes
// back at the end. Without the handler (the debugger owns Ctrl-C), a test ended by KeyboardInterrupt
// still stops the run.
class Guard {
public:
    explicit Guard(bool handle_sigint);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    void* previous_ = nullptr;  // the Python handler it replaced (a strong reference)
};

// Marks a test running in this interpreter: a first Ctrl-C raises KeyboardInterrupt into it.
class TestScope {
public:
    TestScope() noexcept;
    ~TestScope();
    TestScope(const TestScope&) = delete;
    TestScope& operator=(const TestScope&) = delete;
};

// A stop was asked: a first Ctrl-C, or a KeyboardInterrupt that ended a test.
bool requested() noexcept;
void request() noexcept;

// Runs Python's pending signal handlers, so that a Ctrl-C that came while only C++ code ran is
// seen, then answers `requested`. Needs the interpreter lock.
bool poll() noexcept;

}  // namespace vornale::interrupt
