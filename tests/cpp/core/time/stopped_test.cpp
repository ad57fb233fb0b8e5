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

int status_of_child(int (*body)()) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

TEST(StoppedTime, AContinueCountedLateCountsTheStopFromTheMarkBeforeIt) {
    // 1: the thread that looked at the clock first had the stop counted from its own look.
    EXPECT_EQ(status_of_child(continue_taken_late), 0);
    // 1: as above, after that thread gave up waiting; 4: the stop counted twice.
    EXPECT_EQ(status_of_child(continue_taken_very_late), 0);
}

}  // namespace
}  // namespace vornale
