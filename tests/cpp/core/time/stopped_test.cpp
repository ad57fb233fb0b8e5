#include "core/time/stopped.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace vornale {
namespace {

// Counts continues, with them blocked in this thread and those it starts: `before` is the mask to
// put back, which lets the continue's handler run.
bool count_continues_blocked(sigset_t& before) {
    stopped::watch_continues();
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    return ::pthread_sigmask(SIG_BLOCK, &cont, &before) == 0;
}

// In a child of its own, single-threaded: no thread the test does not make can take the continue.
// The child exits 0 when the stop is counted from the mark before the continue.
int continue_taken_late() {
    sigset_t before;
    if (!count_continues_blocked(before)) return 2;
    stopped::mark();
    const auto counted_before = stopped::total();
    // Inherits the mask: only this thread can take the continue, once it unblocks it. The other
    // runs again meanwhile and looks at the clock, as a thread whose wait ended during a stop does.
    std::thread early([] {
        std::this_thread::sleep_for(20ms);
        stopped::mark();
    });
    if (::kill(::getpid(), SIGCONT) != 0) return 3;
    std::this_thread::sleep_for(40ms);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);  // the continue is counted here
    early.join();
    const auto counted = stopped::total() - counted_before;
    return counted >= 35ms ? 0 : 1;
}

// The same where the thread that takes the continue runs only long after it (a loaded machine):
// the thread that looks at the clock meanwhile gives up waiting for it. The stop is counted from
// the mark before it all the same, and once: the late handler adds nothing.
int continue_taken_very_late() {
    sigset_t before;
    if (!count_continues_blocked(before)) return 2;
    stopped::mark();
    const auto counted_before = stopped::total();
    // Nothing looks at the clock for 300 ms: the stop.
    std::this_thread::sleep_for(300ms);
    if (::kill(::getpid(), SIGCONT) != 0) return 3;
    std::thread early([] { stopped::mark(); });
    early.join();
    const auto before_handler = stopped::total();
    std::this_thread::sleep_for(50ms);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);  // the handler runs here
    if (stopped::total() != before_handler) return 4;
    return before_handler - counted_before >= 300ms ? 0 : 1;
}

// Runs `body` in a child of its own; each time the child stops, it is continued `pause` later (a
// shell's `fg`). The child's exit status.
int status_of_child(int (*body)(), std::chrono::milliseconds pause = 0ms) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WUNTRACED) != child) return -2;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (!WIFSTOPPED(status)) return -3;
        std::this_thread::sleep_for(pause);
        ::kill(child, SIGCONT);
    }
}

constexpr auto kPause = 700ms;

// Ticking, the continue is taken by a thread that runs no handler for it (as a handler's thread kept
// off the cores would, long after the others look at the clock): the stop counts all the same.
int ticking_continue_taken_without_its_handler() {
    sigset_t before;
    if (!count_continues_blocked(before)) return 2;
    stopped::start_ticking();
    std::thread taker([] {
        sigset_t cont;
        sigemptyset(&cont);
        sigaddset(&cont, SIGCONT);
        int taken = 0;
        ::sigwait(&cont, &taken);
    });
    stopped::mark();
    const auto counted_before = stopped::total();
    ::raise(SIGSTOP);
    taker.join();
    stopped::mark();
    const auto counted = stopped::total() - counted_before;
    stopped::stop_ticking();
    return counted >= kPause - 100ms ? 0 : 1;
}

// Ticking, a stop the process makes itself counts once: from its own start, not also as a silence.
int ticking_own_stop_counted_once() {
    stopped::watch_continues();
    stopped::start_ticking();
    stopped::mark();
    const auto counted_before = stopped::total();
    const auto started = std::chrono::steady_clock::now();
    stopped::begins();
    ::raise(SIGSTOP);
    stopped::ended();
    std::this_thread::sleep_for(50ms);  // the ticker looks meanwhile
    stopped::mark();
    const auto took = std::chrono::steady_clock::now() - started;
    const auto counted = stopped::total() - counted_before;
    stopped::stop_ticking();
    if (counted < kPause - 100ms) return 1;
    return counted <= took ? 0 : 4;
}

// A process that ticks counts no stop for the time it went without looking at the clock before the
// ticking began, nor for the time it ticked.
int ticking_idle_counts_no_stop() {
    stopped::watch_continues();
    stopped::mark();
    std::this_thread::sleep_for(kPause);
    const auto counted_before = stopped::total();
    stopped::start_ticking();
    std::this_thread::sleep_for(kPause);
    stopped::mark();
    stopped::stop_ticking();
    return stopped::total() - counted_before < 100ms ? 0 : 1;
}

TEST(StoppedTime, AContinueCountedLateCountsTheStopFromTheMarkBeforeIt) {
    // 1: the thread that looked at the clock first had the stop counted from its own look.
    EXPECT_EQ(status_of_child(continue_taken_late), 0);
    // 1: as above, after that thread gave up waiting; 4: the stop counted twice.
    EXPECT_EQ(status_of_child(continue_taken_very_late), 0);
}

TEST(StoppedTime, WhileTickingAStopCountsOnceWhateverTakesItsContinue) {
    // 1: the stop was lost to the looks taken before the continue's handler ran.
    EXPECT_EQ(status_of_child(ticking_continue_taken_without_its_handler, kPause), 0);
    // 1: the stop was not counted; 4: counted as a silence as well as from its own start.
    EXPECT_EQ(status_of_child(ticking_own_stop_counted_once, kPause), 0);
    // 1: time without a look before the ticking, or the ticking itself, was counted as a stop.
    EXPECT_EQ(status_of_child(ticking_idle_counts_no_stop), 0);
}

}  // namespace
}  // namespace vornale
