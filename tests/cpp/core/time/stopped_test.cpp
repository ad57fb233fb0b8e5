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

// In a child of its own, single-threaded: no thread the test does not make can take the continue.
// The child exits 0 when the stop is counted from the mark before the continue.
int continue_taken_late() {
    stopped::watch_continues();
    sigset_t cont, before;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    if (::pthread_sigmask(SIG_BLOCK, &cont, &before) != 0) return 2;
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

TEST(StoppedTime, AContinueCountedLateCountsTheStopFromTheMarkBeforeIt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(continue_taken_late());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 1: the thread that looked at the clock first had the stop counted from its own look.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vornale
