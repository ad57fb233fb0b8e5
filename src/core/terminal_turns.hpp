// When the terminal the progress bar draws on is someone else's for a while: the shell's, after
// Ctrl-Z stops the run; a person's, while a test waits for what they type. The bar clears itself for
// them and draws again once the terminal is back.
#pragma once

namespace vornale::console {

// Ctrl-Z (SIGTSTP) while it lives: instead of stopping at once, with the bar's last frame frozen on
// the screen, the run notes the request, which the bar's own thread takes, clears the bar and then
// stops the run with `stop_as_asked`. A request still untaken when it ends stops the run then.
// One at a time; not for a process that handles SIGTSTP itself.
class StopKeyWatch {
public:
    StopKeyWatch() noexcept;
    ~StopKeyWatch();
    StopKeyWatch(const StopKeyWatch&) = delete;
    StopKeyWatch& operator=(const StopKeyWatch&) = delete;

    // Whether a stop was asked since the last call.
    bool take() noexcept;
};

// Stops the whole process as Ctrl-Z would have, and returns once it is continued (`fg`, SIGCONT).
void stop_as_asked() noexcept;

// Whether a test waits for what a person types, and where its prompt went.
enum class TypedInput {
    none,
    // A thread of this process, other than the caller, reads standard input while it is a terminal
    // (input(), sys.stdin.readline(), the debugger's prompt): the prompt went through the run's output.
    standard_input,
    // A thread of this process or of a child (a worker, a test's subprocess) reads a descriptor open on
    // the terminal itself (getpass reads /dev/tty): the prompt went to the terminal directly.
    terminal,
};

// Linux tells it through /proc; elsewhere, or when that cannot be read, none.
TypedInput waiting_for_typed_input() noexcept;

}  // namespace vornale::console
