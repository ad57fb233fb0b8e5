#include "core/time/stopped.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace vornale::stopped {

namespace {

// Nanoseconds of CLOCK_MONOTONIC, the steady clock's own on Linux.
std::int64_t monotonic_ns() noexcept {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::atomic<std::int64_t> g_total{0};
std::atomic<std::int64_t> g_last_mark{0};
// When a stop this process made itself began; 0 when none is under way.
std::atomic<std::int64_t> g_began{0};
std::atomic<bool> g_watching{false};
std::atomic<bool> g_continues{false};
struct sigaction g_previous_cont {};

static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// Stops being counted right now, and how many were counted: `total` reads the stop under way and the
// total as one, never between the two.
std::atomic<int> g_counting{0};
std::atomic<std::uint64_t> g_counted{0};

// The stop that just ended: from its seen start, else from the last mark (or `mark`, the last one
// before the stop where a mark since may have come after it); counted once, whichever of the
// handler and the stopping thread comes first (the other finds it counted).
void count_stop(bool from_mark, std::int64_t mark = 0) noexcept {
    g_counting.fetch_add(1);
    const std::int64_t now = monotonic_ns();
    std::int64_t began = g_began.exchange(0);
    if (began == 0 && from_mark) began = mark > 0 ? mark : g_last_mark.load();
    if (began > 0 && now > began) g_total.fetch_add(now - began);
    if (began > 0) g_last_mark.store(now);
    g_counted.fetch_add(1);
    g_counting.fetch_sub(1);
}

// Who counts the stop of a continue that was seen pending: its handler, or, where the handler is
// late, the first thread that gave up waiting for it. One atomic step each, so that one of the two
// counts it, never both.
enum ContinueCount : int { kNoneSeen, kHandlerCounts, kCountedAhead };
std::atomic<int> g_continue_count{kNoneSeen};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_continue(int signum, siginfo_t* info, void* context) {
    if (g_continue_count.exchange(kNoneSeen) != kCountedAhead) count_stop(true);
    // A handler the process had before keeps being called.
    if (g_previous_cont.sa_flags & SA_SIGINFO) {
        if (g_previous_cont.sa_sigaction) g_previous_cont.sa_sigaction(signum, info, context);
    } else if (g_previous_cont.sa_handler != SIG_DFL && g_previous_cont.sa_handler != SIG_IGN) {
        g_previous_cont.sa_handler(signum);
    }
}

extern "C" void on_stop_key(int) { stop_by_default(); }

}  // namespace

void watch() noexcept {
    if (g_watching.exchange(true)) return;
    g_last_mark.store(monotonic_ns());
    struct sigaction current {};
    if (::sigaction(SIGTSTP, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
        struct sigaction key {};
        key.sa_handler = on_stop_key;
        sigemptyset(&key.sa_mask);
        key.sa_flags = SA_RESTART;
        ::sigaction(SIGTSTP, &key, nullptr);
    }
}

void watch_continues() noexcept {
    watch();
    if (g_continues.exchange(true)) return;
    struct sigaction cont {};
    cont.sa_sigaction = on_continue;
    sigemptyset(&cont.sa_mask);
    cont.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(SIGCONT, &cont, &g_previous_cont);
}

void unwatch_continues() noexcept {
    if (!g_continues.exchange(false)) return;
    ::sigaction(SIGCONT, &g_previous_cont, nullptr);
}

std::chrono::nanoseconds total() noexcept {
    // A stop under way counts up to now: once continued, the thread that stopped the process and
    // counts the stop may run after the one that asks (a time-out's alarm, due during the stop).
    for (;;) {
        const std::uint64_t counted = g_counted.load();
        const std::int64_t began = g_began.load();
        std::int64_t sum = g_total.load();
        if (g_counting.load() != 0 || g_counted.load() != counted) {
            ::sched_yield();
            continue;
        }
        if (began > 0) {
            const std::int64_t now = monotonic_ns();
            if (now > began) sum += now - began;
        }
        return std::chrono::nanoseconds(sum);
    }
}

namespace {

// When this process was first seen with a continue pending that no thread had taken yet; 0 when none is.
std::atomic<std::int64_t> g_continue_pending_since{0};
// How long a look at the clock waits for a pending continue to be counted, once per continue: a
// continue every thread blocks stays pending, and costs that once.
constexpr std::int64_t kMostWaitForContinueNs = 100'000'000;

// A thread whose wait ended while the process was stopped runs again as soon as it is continued,
// maybe before the thread that takes SIGCONT has counted the stop: a mark then would have the stop
// counted from after it, as if it had not been, and the clock read would leave it in. While the
// continue is pending, the thread waits for it to be counted.
void wait_for_a_pending_continue() noexcept {
    if (!g_continues.load()) return;
    const std::uint64_t counted_before = g_counted.load();
    // The mark before the stop: threads that give up after this one mark as they go.
    const std::int64_t mark_before = g_last_mark.load();
    const std::int64_t began = monotonic_ns();
    bool was_pending = false;
    for (;;) {
        sigset_t pending;
        if (::sigpending(&pending) != 0 || sigismember(&pending, SIGCONT) != 1) {
            g_continue_pending_since.store(0);
            // The continue leaves the pending set before its handler counts the stop: a mark
            // between the two would have the stop counted from after it.
            while (was_pending && g_counted.load() == counted_before &&
                   monotonic_ns() - began <= kMostWaitForContinueNs)
                ::sched_yield();
            return;
        }
        was_pending = true;
        const std::int64_t now = monotonic_ns();
        std::int64_t since = g_continue_pending_since.load();
        if (since == 0) {
            if (g_continue_pending_since.compare_exchange_strong(since, now)) g_continue_count.store(kHandlerCounts);
            since = g_continue_pending_since.load();
        }
        if (since != 0 && now - since > kMostWaitForContinueNs) {
            // On a loaded machine the thread that takes the continue may not run for long after it,
            // and a mark now would hide the stop from it: the stop is counted here, from the mark
            // before it, unless the handler came first. A continue every thread blocks stays
            // pending, and is counted once.
            int expected = kHandlerCounts;
            if (g_continue_count.compare_exchange_strong(expected, kCountedAhead)) count_stop(true, mark_before);
            return;
        }
        const struct timespec pause {0, 200'000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

// A stop shows as a gap since the last mark: one shorter than this is not worth a system call on
// every look at the clock (a worker looks around each test).
constexpr std::int64_t kLeastGapForAStopNs = 10'000'000;

void mark() noexcept {
    const std::int64_t now = monotonic_ns();
    if (now - g_last_mark.load() < kLeastGapForAStopNs) {
        g_last_mark.store(now);
        return;
    }
    wait_for_a_pending_continue();
    g_last_mark.store(monotonic_ns());
}

std::chrono::steady_clock::time_point now() noexcept {
    mark();
    return std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(total());
}

void begins() noexcept { g_began.store(monotonic_ns()); }

void ended() noexcept { count_stop(false); }

void stop_by_default() noexcept {
    // The start is noted before the stop, and the action before is back once continued.
    struct sigaction stop {}, mine {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &mine);
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    begins();
    ::pthread_sigmask(SIG_UNBLOCK, &only, &before);
    ::raise(SIGTSTP);  // the whole process stops here until it is continued
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ended();
    ::sigaction(SIGTSTP, &mine, nullptr);
}

}  // namespace vornale::stopped
