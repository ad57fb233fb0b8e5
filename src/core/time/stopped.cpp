#include "core/time/stopped.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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

// Every moment up to the last mark is counted once, as running or as stopped: the mark only moves
// forward, and whoever counts a stretch as stopped moves it past that stretch in the same step.
void advance_mark(std::int64_t at) noexcept {
    std::int64_t last = g_last_mark.load();
    while (last < at && !g_last_mark.compare_exchange_weak(last, at)) {
    }
}

// Counts the time from the last mark to `now` as stopped, when it is at least `least` long; true
// when it did. Two threads counting at once count two stretches, never one twice.
bool count_since_last_mark(std::int64_t now, std::int64_t least) noexcept {
    std::int64_t last = g_last_mark.load();
    for (;;) {
        if (now <= last || now - last < least) return false;
        if (g_last_mark.compare_exchange_weak(last, now)) break;
    }
    g_total.fetch_add(now - last);
    return true;
}

// The stop that just ended: from its seen start, else from the last mark; counted once, whichever of
// the handler and the stopping thread comes first (the other finds it counted).
void count_stop(bool from_mark) noexcept {
    g_counting.fetch_add(1);
    const std::int64_t now = monotonic_ns();
    std::int64_t began = g_began.load();
    if (began > 0) {
        // The mark moves past the stop before its start is let go: a look that finds no stop under
        // way then finds no silence either, and does not count the stop a second time.
        advance_mark(now);
        if (g_began.compare_exchange_strong(began, 0) && now > began) g_total.fetch_add(now - began);
    } else if (from_mark) {
        count_since_last_mark(now, 0);
    }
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
    // Counting from before the decision: a thread that finds the decision taken waits for the count.
    g_counting.fetch_add(1);
    if (g_continue_count.exchange(kNoneSeen) != kCountedAhead) count_stop(true);
    g_counting.fetch_sub(1);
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
    advance_mark(monotonic_ns());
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
            // and a mark now would hide the stop from it: the stop is counted here, unless the
            // handler came first. No thread marks while the continue is pending, so the last mark
            // is still the one before the stop; the threads that lose the race wait for the count
            // before they mark. A continue every thread blocks stays pending, and is counted once.
            g_counting.fetch_add(1);
            int expected = kHandlerCounts;
            if (g_continue_count.compare_exchange_strong(expected, kCountedAhead)) count_stop(true);
            g_counting.fetch_sub(1);
            while (g_counting.load() != 0) ::sched_yield();
            return;
        }
        const struct timespec pause {0, 200'000};
        ::nanosleep(&pause, nullptr);
    }
}

// While a thread ticks, a silence of every look at the clock this long is a stop: nothing but a stop
// (or a machine that kept the whole process off its cores as long, no time of the run's either)
// keeps the ticker from looking for half a second.
constexpr std::int64_t kTickedStopGapNs = 500'000'000;
constexpr auto kTick = std::chrono::milliseconds(20);
std::atomic<bool> g_ticking{false};

// Counts a silence long enough to be a stop as one, where a ticker makes it one: true when it did.
// The clock is read before the stop under way is looked for, so that a stop this process makes
// itself, which counts from its own start, is never counted here as well.
bool count_a_ticked_silence(std::int64_t now) noexcept {
    if (!g_ticking.load() || now - g_last_mark.load() < kTickedStopGapNs || g_began.load() != 0) return false;
    g_counting.fetch_add(1);
    const bool counted = count_since_last_mark(now, kTickedStopGapNs);
    if (counted) g_counted.fetch_add(1);
    g_counting.fetch_sub(1);
    return counted;
}

}  // namespace

// A stop shows as a gap since the last mark: one shorter than this is not worth a system call on
// every look at the clock (a worker looks around each test).
constexpr std::int64_t kLeastGapForAStopNs = 10'000'000;

void mark() noexcept {
    // The mark is the time read first: a thread stopped between this read and the mark leaves a
    // mark from before the stop, never one that hides it.
    const std::int64_t now = monotonic_ns();
    if (now - g_last_mark.load() < kLeastGapForAStopNs) {
        advance_mark(now);
        return;
    }
    // Where a ticker runs, a stop is counted by the first look that finds its silence, whether or
    // not the thread that took the continue has run its handler yet.
    if (count_a_ticked_silence(now)) return;
    wait_for_a_pending_continue();
    advance_mark(now);
}

namespace {

struct Ticker {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};
// Started and stopped by one thread, the one that waits on the workers.
Ticker* g_ticker = nullptr;

void run_ticker(Ticker& ticker) {
    std::unique_lock held(ticker.lock);
    while (!ticker.done) {
        held.unlock();
        mark();
        held.lock();
        if (!ticker.done) ticker.wake.wait_for(held, kTick);
    }
}

// A child forked meanwhile has no ticker: its silences are no stops.
extern "C" void forget_ticker_in_child() {
    g_ticking.store(false);
    g_ticker = nullptr;
}

}  // namespace

void start_ticking() noexcept {
    if (g_ticker != nullptr) return;
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_ticker_in_child) == 0;
    if (!registered) return;
    // The ticker takes no signal: those meant for the run land where they always have.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        auto ticker = std::make_unique<Ticker>();
        ticker->thread = std::thread(run_ticker, std::ref(*ticker));
        g_ticker = ticker.release();
    } catch (...) {
        // Without a thread the run counts stops as it does where none ticks.
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (g_ticker == nullptr) return;
    // A silence counts from here on, not from whenever the clock was last looked at.
    advance_mark(monotonic_ns());
    g_ticking.store(true);
}

void stop_ticking() noexcept {
    if (g_ticker == nullptr) return;
    g_ticking.store(false);
    {
        std::lock_guard held(g_ticker->lock);
        g_ticker->done = true;
    }
    g_ticker->wake.notify_one();
    if (g_ticker->thread.joinable()) g_ticker->thread.join();
    delete g_ticker;
    g_ticker = nullptr;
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
