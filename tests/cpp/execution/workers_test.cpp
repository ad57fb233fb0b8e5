// Worker sessions against a scripted fake worker (tests/cpp/data/fake_worker.py), the drain against
// scripted lines, and the channel underneath both.
#include <Python.h>
#include <poll.h>
#include <sys/wait.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/py/py.hpp"
#include "core/threads/cores.hpp"
#include "execution/channel.hpp"
#include "execution/drain.hpp"
#include "execution/driver.hpp"
#include "execution/parallel.hpp"
#include "execution/worker_collect.hpp"
#include "protocol/task.hpp"
#include "report/session.hpp"

using namespace vornale;
using namespace vornale::execution;
using namespace std::chrono_literals;

namespace {

std::string python() {
    PyObject* exe = PySys_GetObject("executable");
    return exe ? std::string(PyUnicode_AsUTF8(exe)) : "python3";
}

std::string fake_worker() { return std::string(VORNALE_TEST_DATA) + "/fake_worker.py"; }

// Two workers running `script` whose word that they are ready waits in their pipes: a collection
// hands them files at its first look. None where one did not start or say it.
std::vector<WorkerProcess> ready_workers(const std::string& script) {
    std::vector<WorkerProcess> workers;
    for (int i = 0; i < 2; ++i) {
        auto w = start_worker_process(python(), {"-c", script});
        if (!w) return {};
        workers.push_back(std::move(*w));
    }
    for (auto& w : workers) {
        pollfd p{w.output_fd(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return {};
    }
    return workers;
}

TestItemPtr item(std::string_view module, std::string_view name) {
    auto it = std::make_shared<TestItem>();
    it->node_id = NodeId::make(module, name, std::nullopt);
    it->fn_name = SharedStr(name);
    return it;
}

TaskGroup group(std::string module, std::vector<std::string> names) {
    ModuleGroup g{module, {}};
    for (auto& n : names) g.items.push_back(item(module, n));
    return TaskGroup::single(std::move(g));
}

struct Recorder final : report::Reporter {
    std::vector<std::pair<std::string, TestOutcome>> results;
    std::vector<DiagnosticEntry> diagnostics;
    std::vector<std::string> contexts;
    std::vector<std::string> events;
    void test_started(const TestItem& item) override { events.push_back("start " + item.node_id.str()); }
    void test_not_run(const TestItem& item) override { events.push_back("not run " + item.node_id.str()); }
    void test_completed(const TestItem& item, const TestOutcome& o, const ParallelContext* ctx, DurationMs) override {
        results.emplace_back(item.node_id.str(), o);
        events.push_back("done " + item.node_id.str());
        if (ctx) contexts.push_back(ctx->fmt_line(false));
    }
    ExitCode finish(const std::vector<CollectError>&, bool, const report::ReporterSession&) override { return 0; }
    void record_diagnostics(std::vector<DiagnosticEntry> entries) override {
        for (auto& e : entries) diagnostics.push_back(std::move(e));
    }
    std::map<std::string, OutcomeKind> kinds() const {
        std::map<std::string, OutcomeKind> out;
        for (auto& [id, o] : results) out[id] = o.kind();
        return out;
    }
};

PhaseResult run_fake(const std::string& mode, std::vector<TaskGroup> groups, std::uint64_t workers, Recorder& rec,
                     std::uint64_t maxfail = 0, std::vector<std::string> process_names = {}) {
    auto payloads = WorkerPayloads::make({"conftest.py"}, {}, {}, {});
    ParallelSettings settings;
    settings.maxfail = maxfail;
    settings.rootdir = "/root";
    settings.worker_args = {fake_worker(), mode};
    return run_phase_parallel(std::move(groups), settings, workers, *payloads, std::move(process_names), python(), rec,
                              {});
}

// Feeds scripted lines to the drain through a real line channel.
struct Lines {
    Sender<std::string> tx;
    Receiver<std::string> rx;
    Sender<WorkerMessage> out;
    Receiver<WorkerMessage> in;
    Lines() {
        std::tie(tx, rx) = make_channel<std::string>(kLineChannelCapacity);
        std::tie(out, in) = make_channel<WorkerMessage>(0);
    }
    void push(std::vector<std::string> lines) {
        for (auto& l : lines) tx.send(l + "\n");
    }
    std::vector<WorkerMessage> sent() {
        out.reset();
        std::vector<WorkerMessage> all;
        while (auto m = in.recv()) all.push_back(std::move(*m));
        return all;
    }
};

std::vector<TestItemPtr> items_of(std::string_view module, std::initializer_list<std::string_view> names) {
    std::vector<TestItemPtr> out;
    for (auto n : names) out.push_back(item(module, n));
    return out;
}

std::string result_line(std::string id, std::string outcome = "passed", int version = 7) {
    return R"({"outcome":")" + outcome + R"(","node_id":")" + id + R"(","duration_ms":2.5,"protocol_version":)" +
           std::to_string(version) + "}";
}

// A drain clock the test moves itself. A wait hands out what is queued; with nothing queued it
// runs the scripted events due before its end (a line sent, a stop requested), and with none left
// it jumps to its end: a drain's silence costs no real time, and when it ended is exact.
struct ScriptedClock final : DrainClock {
    TimePoint start = std::chrono::steady_clock::now();
    TimePoint at = start;
    // Each event at its time after the start, in order.
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> events;

    TimePoint now() const override { return at; }
    // What the moment before a second look at a deadline brings (a stop counted late).
    std::function<void()> on_second_look;
    void before_second_look() const override {
        if (on_second_look) on_second_look();
    }
    Next next_line(Receiver<std::string>& lines, std::optional<TimePoint> until) override {
        while (true) {
            auto queued = lines.recv_until(std::chrono::steady_clock::now());
            if (!std::holds_alternative<RecvTimeout>(queued)) return queued;
            if (events.empty() || (until && start + events.front().first > *until)) {
                if (!until) {
                    auto line = lines.recv();
                    if (!line) return RecvClosed{};
                    return std::move(*line);
                }
                at = std::max(at, *until);
                return RecvTimeout{};
            }
            at = std::max(at, start + events.front().first);
            auto event = std::move(events.front().second);
            events.pop_front();
            event();
        }
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - start);
    }
};

}  // namespace

TEST(Channel, BoundsClosesAndTimesOut) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    std::thread blocked([tx2 = tx]() mutable { EXPECT_FALSE(tx2.send(3)); });  // full until the receiver goes
    std::this_thread::sleep_for(30ms);
    rx.reset();
    blocked.join();
    EXPECT_FALSE(tx.send(4));

    auto [tx2, rx2] = make_channel<int>(0);
    EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx2.recv_until(std::chrono::steady_clock::now() + 20ms)));
    std::thread closer([t = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(20ms);
        t.send(7);
        t.reset();
    });
    EXPECT_EQ(rx2.recv(), 7);
    EXPECT_EQ(rx2.recv(), std::nullopt);
    closer.join();
}

TEST(Drain, NoiseBlankLinesAndResults) {
    Lines l;
    l.push({"plain text", "   ", R"({"type":"trace","level":"warning","module":"m","message":"x"})",
            R"({"type":"diagnostic","severity":"error","context":"c","message":"m","lineno":4})",
            R"({"type":"diagnostic","context":"c"})", R"({"type":"progress"})", result_line("a::1"),
            result_line("a::2", "passed", 6), result_line("a::3", "passed", 6), result_line("next::1")});
    auto outcome = drain_worker_results(l.rx, items_of("a", {"1", "2", "3"}), 5, l.out, 2);
    EXPECT_EQ(outcome.end, DrainOutcome::End::Complete);
    EXPECT_EQ(outcome.count, 3u);
    auto sent = l.sent();
    ASSERT_EQ(sent.size(), 4u);
    auto& diag = std::get<message::Diagnostic>(sent[0]).entry;
    EXPECT_EQ(diag.severity, Severity::Error);
    EXPECT_EQ(diag.line, 4u);
    EXPECT_EQ(std::get<message::Result>(sent[1]).node_id.view(), "a::1");
    EXPECT_EQ(std::get<message::Result>(sent[1]).session, 2u);
    // The next group's line stays in the channel for the next drain.
    auto next = l.rx.recv_until(std::chrono::steady_clock::now() + 10ms);
    ASSERT_TRUE(std::holds_alternative<std::string>(next));
}

TEST(Drain, SalvageMalformedAndSubstitutes) {
    Lines l;
    // A bare number and an object naming no test answer nothing; the salvaged line answers a::b.
    l.push({"42", R"({"neither":1})", R"({"outcome":"flaky","node_id":"a::b","duration_ms":2.5})",
            result_line("a::c")});
    auto outcome = drain_worker_results(l.rx, items_of("a", {"b", "c"}), 5, l.out, 0);
    EXPECT_EQ(outcome.end, DrainOutcome::End::Complete);
    auto sent = l.sent();
    ASSERT_EQ(sent.size(), 2u);
    auto& salvaged = std::get<message::Result>(sent[0]);
    EXPECT_EQ(salvaged.node_id.view(), "a::b");
    EXPECT_EQ(salvaged.duration_ms, 2.5);
    EXPECT_TRUE(salvaged.outcome.diagnostic()->message.starts_with("Unknown wire result: unknown variant `flaky`"));
    EXPECT_EQ(std::get<message::Result>(sent[1]).node_id.view(), "a::c");

    // A worker lost after answering tests 1 and 2 of 5 (a line for test 3 while test 2 ran was
    // dropped), with process-lifetime fixtures declared: the substitutes go to the tests without an
    // answer.
    Lines lost;
    lost.push({result_line("g::1"), result_line("g::3"), result_line("g::2")});
    lost.tx.reset();
    auto items = items_of("g", {"1", "2", "3", "4", "5"});
    auto gone = drain_worker_results(lost.rx, items, 5, lost.out, 1);
    EXPECT_EQ(gone.end, DrainOutcome::End::WorkerExited);
    EXPECT_EQ(gone.count, 2u);
    WorkerProcess none;
    EXPECT_FALSE(handle_drain_outcome(gone, items, "g", {"db", "tmp"}, 1, none, lost.out));
    auto msgs = lost.sent();
    ASSERT_EQ(msgs.size(), 7u);
    EXPECT_NE(std::get<message::Diagnostic>(msgs[1]).entry.message.find("g::3, while g::2 was running"),
              std::string::npos);
    auto& warning = std::get<message::Diagnostic>(msgs[3]).entry;
    EXPECT_EQ(warning.context, "process-lifetime teardown");
    EXPECT_TRUE(warning.message.starts_with("worker 1 was lost before it finished, so any process-lifetime fixture"));
    EXPECT_NE(warning.message.find("Declared in this suite: db, tmp — "), std::string::npos);
    std::vector<std::string> substituted;
    for (std::size_t i = 4; i < msgs.size(); ++i) {
        auto& r = std::get<message::Result>(msgs[i]);
        EXPECT_EQ(r.outcome, TestOutcome::crashed_sentinel());
        EXPECT_TRUE(r.lost);
        EXPECT_EQ(r.unstarted, i > 4) << "only the running test can have started";
        substituted.push_back(r.node_id.str());
    }
    EXPECT_EQ(substituted, (std::vector<std::string>{"g::3", "g::4", "g::5"}));
}

std::pair<std::vector<std::string>, std::vector<std::string>> results_and_warnings(Lines& l) {
    std::vector<std::string> results, warnings;
    for (auto& m : l.sent()) {
        if (auto* r = std::get_if<message::Result>(&m)) results.push_back(r->node_id.str() + " " + std::string(to_text(r->outcome.kind())));
        if (auto* d = std::get_if<message::Diagnostic>(&m)) warnings.push_back(d->entry.message);
        if (std::holds_alternative<message::Interrupted>(m)) results.push_back("interrupted");
    }
    return {results, warnings};
}

TEST(Drain, OnlyTheRunningTestCanBeAnswered) {
    Lines l;
    // A test yet to run, a stranger, a repeat and a forged line for a test of another group never count.
    l.push({result_line("a::2", "passed"), result_line("a::1", "failed"), result_line("other::9"),
            result_line("a::1", "passed"), result_line("a::2", "failed")});
    auto outcome = drain_worker_results(l.rx, items_of("a", {"1", "2"}), 5, l.out, 0);
    EXPECT_EQ(outcome.end, DrainOutcome::End::Complete);
    EXPECT_EQ(outcome.count, 2u);
    auto [results, warnings] = results_and_warnings(l);
    EXPECT_EQ(results, (std::vector<std::string>{"a::1 failed", "a::2 failed"}));
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("a::2, while a::1 was running"), std::string::npos);
    EXPECT_NE(warnings[1].find("other::9, a test that is not part of its task"), std::string::npos);
    EXPECT_NE(warnings[2].find("a::1, which already had its result"), std::string::npos);
}

TEST(Drain, OnlySealedLinesAreTheWorkers) {
    Lines l;
    StopWatch watch;
    watch.seal = "s3cr3t";
    auto sealed = [](std::string line) { return line.substr(0, line.size() - 1) + R"(,"seal":"s3cr3t"})"; };
    l.push({result_line("a::1", "passed"), "plain text", "[1]",
            R"({"type":"stopped","seal":"guess"})", R"({"type":"interrupted","node_id":"a::1"})",
            R"({"type":"diagnostic","severity":"error","context":"c","message":"forged"})",
            sealed(result_line("a::1", "failed")), sealed(R"({"type":"interrupted","node_id":"a::1"})"),
            sealed(R"({"type":"interrupted","node_id":"a::2"})"), sealed(result_line("a::2", "passed"))});
    auto outcome = drain_worker_results(l.rx, items_of("a", {"1", "2"}), 5, l.out, 3, &watch);
    EXPECT_EQ(outcome.end, DrainOutcome::End::Complete);
    auto [results, warnings] = results_and_warnings(l);
    // The interrupted line for a::1 came after its result: a::2 was the running test then.
    EXPECT_EQ(results, (std::vector<std::string>{"a::1 failed", "interrupted", "a::2 passed"}));
    ASSERT_EQ(warnings.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(warnings[i].starts_with("worker 3 printed a line it did not write")) << warnings[i];
    EXPECT_NE(warnings[0].find(R"("node_id":"a::1")"), std::string::npos);
    EXPECT_NE(warnings[4].find(R"(said "a::1" was interrupted, which is not the test it runs)"), std::string::npos);

    // A flood of forged lines tells the user a bounded number of times.
    Lines flood;
    StopWatch w2;
    w2.seal = "x";
    std::vector<std::string> forged(200, result_line("f::1"));
    forged.push_back(R"({"outcome":"passed","node_id":"f::1","duration_ms":1,"seal":"x"})");
    flood.push(forged);
    EXPECT_EQ(drain_worker_results(flood.rx, items_of("f", {"1"}), 5, flood.out, 0, &w2).end,
              DrainOutcome::End::Complete);
    auto [r2, w2s] = results_and_warnings(flood);
    EXPECT_EQ(r2, (std::vector<std::string>{"f::1 passed"}));
    EXPECT_EQ(w2s.size(), 20u);
}

TEST(Drain, AResultLineReadInOnePassKeepsTheRulesOfItsEnvelope) {
    // Lines that look like a worker's result (their outcome first) but whose envelope says otherwise
    // are judged by that envelope, as any other line: only a plain sealed result answers a test.
    Lines l;
    StopWatch watch;
    watch.seal = "s3cr3t";
    const std::string head = R"({"outcome":"passed","node_id":"a::1","duration_ms":1.5,"protocol_version":7)";
    l.push({head + R"(,"seal":"s3cr3t","seal":"s3cr3t"})",  // the seal twice: not the worker's
            head + R"(,"seal":5})",                       // a seal that is no text
            head + R"(,"seal":"other"})",                 // another seal
            head + R"(,"type":"diagnostic","severity":"warning","context":"c","message":"typed","seal":"s3cr3t"})",
            head + R"(,"seal":"s3cr3t"})"});
    auto outcome = drain_worker_results(l.rx, items_of("a", {"1"}), 5, l.out, 3, &watch);
    EXPECT_EQ(outcome.end, DrainOutcome::End::Complete);
    std::vector<std::string> results, warnings;
    for (auto& m : l.sent()) {
        if (auto* r = std::get_if<message::Result>(&m)) {
            results.push_back(r->node_id.str() + " " + std::string(to_text(r->outcome.kind())));
            // The answer carries the test it answers.
            EXPECT_EQ(r->item->node_id.view(), "a::1");
        }
        if (auto* d = std::get_if<message::Diagnostic>(&m)) warnings.push_back(d->entry.message);
    }
    EXPECT_EQ(results, (std::vector<std::string>{"a::1 passed"}));
    ASSERT_EQ(warnings.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(warnings[i].starts_with("worker 3 printed a line it did not write")) << warnings[i];
    EXPECT_EQ(warnings[3], "typed");
}

TEST(Drain, StoppedAndWatchdogLines) {
    // A worker interrupted in its second test stops: the rest of the group never ran and gets nothing.
    Lines l;
    StopWatch asked;
    asked.asked = true;
    l.push({result_line("s::1"), R"({"type":"interrupted","node_id":"s::2"})", result_line("s::2", "error"),
            R"({"type":"stopped","reason":"interrupt"})"});
    auto items = items_of("s", {"1", "2", "3"});
    auto outcome = drain_worker_results(l.rx, items, 5, l.out, 0, &asked);
    EXPECT_EQ(outcome.end, DrainOutcome::End::Stopped);
    WorkerProcess none;
    EXPECT_FALSE(handle_drain_outcome(outcome, items, "s", {}, 0, none, l.out, kStopFinishRunning, true));
    auto sent = l.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<message::Interrupted>(sent[1]));

    // Nobody asked this worker to stop: its "stopped" is dropped and the group goes on.
    Lines unasked;
    unasked.push({R"({"type":"stopped","reason":"stop"})", result_line("u::1")});
    EXPECT_EQ(drain_worker_results(unasked.rx, items_of("u", {"1"}), 5, unasked.out, 0).end, DrainOutcome::End::Complete);
    auto [results, warnings] = results_and_warnings(unasked);
    EXPECT_EQ(results, (std::vector<std::string>{"u::1 passed"}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("said it stopped, but the run had not asked it to"), std::string::npos);

    // Ctrl-C reached the worker before the run saw it: its "stopped" waits for the run's own request.
    Lines early;
    std::atomic<int> level{kStopRunning};
    WorkerProcess nobody;
    StopWatch watch{&level, &nobody};
    early.push({R"({"type":"stopped","reason":"interrupt"})"});
    ScriptedClock later;
    later.events.emplace_back(200ms, [&] { level.store(kStopFinishRunning); });
    auto held = drain_worker_results(early.rx, items_of("e", {"1"}), 5, early.out, 0, &watch, later);
    EXPECT_EQ(held.end, DrainOutcome::End::Stopped);
    EXPECT_EQ(later.elapsed(), 200ms);  // it waited for the run's request, and no longer
    // Its Ctrl-C stops the run too (the run's request above stands for what then follows).
    auto told = early.sent();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<message::Interrupted>(told[0]));

    // A test whose mark allows 3 s keeps a 1 s watchdog waiting: the window is its time-out
    // plus the margin, until its result arrives.
    Lines w;
    w.push({R"({"type":"watchdog","node_id":"w::1","secs":3})"});
    ScriptedClock clock;
    clock.events.emplace_back(1500ms, [&] { w.tx.send(result_line("w::1")); });
    auto slow = drain_worker_results(w.rx, items_of("w", {"1", "2"}), 1, w.out, 0, nullptr, clock);
    EXPECT_EQ(slow.end, DrainOutcome::End::TimedOut);
    EXPECT_EQ(slow.count, 1u);  // the second test had only the ordinary window
    EXPECT_EQ(slow.window_secs, 1u);
    EXPECT_EQ(clock.elapsed(), 2500ms);
}

TEST(Drain, AStopThatFindsTheWorkerWaitingShowsWhatTheRunMissed) {
    // The drain reads the answers of the worker's task 2 and has the first of three; the worker,
    // waiting for the run, says how far it got.
    struct Case {
        std::string line;
        DrainOutcome::End end;
        std::string damage;
    };
    const std::vector<Case> cases{
        {R"({"type":"stopped","reason":"stop","idle":true,"tasks":2,"answers":3})", DrainOutcome::End::Damaged,
         "the worker wrote 3 answers to its task 2 and waits for the run, which has 1 of them"},
        {R"({"type":"stopped","reason":"stop","idle":true,"tasks":3,"answers":0})", DrainOutcome::End::Damaged,
         "the worker waits for the run after its task 3, but the run has only 1 answers of its task 2"},
        // It waits for the run's word after the failure the run has: nothing was lost.
        {R"({"type":"stopped","reason":"interrupt","idle":true,"tasks":2,"answers":1})", DrainOutcome::End::Stopped, ""},
        // It has not read this group yet, and now never runs it.
        {R"({"type":"stopped","reason":"stop","idle":true,"tasks":1,"answers":7})", DrainOutcome::End::Stopped, ""},
        // Without the counts it is an ordinary "stopped".
        {R"({"type":"stopped","reason":"stop","idle":true})", DrainOutcome::End::Stopped, ""},
    };
    for (const auto& c : cases) {
        Lines l;
        StopWatch asked;
        asked.asked = true;
        asked.task = 2;
        l.push({result_line("i::1"), c.line});
        auto items = items_of("i", {"1", "2", "3"});
        auto outcome = drain_worker_results(l.rx, items, 5, l.out, 4, &asked);
        EXPECT_EQ(outcome.end, c.end) << c.line;
        EXPECT_EQ(outcome.damage, c.damage) << c.line;
        WorkerProcess none;
        handle_drain_outcome(outcome, items, "i", {}, 4, none, l.out, kStopFinishRunning, false);
        auto [results, warnings] = results_and_warnings(l);
        if (c.end == DrainOutcome::End::Damaged) {
            // The test the run took for running is the one that costs: the others never started.
            ASSERT_EQ(results.size(), 2u) << c.line;
            EXPECT_EQ(results[1], "i::2 error") << c.line;
        } else {
            EXPECT_EQ(results, (std::vector<std::string>{"i::1 passed"})) << c.line;
        }
    }
}

TEST(Drain, SilenceTimesOutAndOnlyProtocolTrafficMovesTheDeadline) {
    Lines l;
    ScriptedClock clock;
    const std::string trace = R"({"type":"trace","level":"debug","module":"m","message":"alive"})";
    for (int i = 1; i <= 4; ++i) clock.events.emplace_back(i * 400ms, [&] { l.tx.send(trace); });
    for (int i = 5; i <= 8; ++i) clock.events.emplace_back(i * 400ms, [&] { l.tx.send("not json"); });
    std::vector<TestItemPtr> items = {item("h", "1"), item("h", "2")};
    auto outcome = drain_worker_results(l.rx, items, 1, l.out, 0, nullptr, clock);
    EXPECT_EQ(outcome.end, DrainOutcome::End::TimedOut);
    // 1.6 s of traces kept it alive, then 1 s of noise (two lines of it) did not.
    EXPECT_EQ(clock.elapsed(), 2600ms);
    EXPECT_EQ(clock.events.size(), 2u);
    WorkerProcess none;
    outcome.window_secs = 600;
    EXPECT_FALSE(handle_drain_outcome(outcome, items, "h", {}, 0, none, l.out));
    auto sent = l.sent();
    ASSERT_EQ(sent.size(), 2u);
    auto& r = std::get<message::Result>(sent[1]);
    EXPECT_EQ(r.outcome.diagnostic()->message, "Worker subprocess unresponsive after 600s");
    EXPECT_EQ(r.duration_ms, 600000.0);
}

TEST(Drain, AStopCountedOnlyAfterTheDeadlineWasFoundPassedKillsNoWorker) {
    // The run stood stopped past its 1 s window, 0.5 s into it; the thread that takes the continue
    // counts the stop only while the drain, run again first, takes a second look. Then the result
    // comes, 0.3 s after the continue.
    for (const bool counted_late : {true, false}) {
        Lines l;
        ScriptedClock clock;
        int looks = 0;
        clock.on_second_look = [&] {
            ++looks;
            if (!counted_late) return;
            clock.at = clock.start + 500ms;  // the stop leaves the clock the drain reads
            clock.events.emplace_back(800ms, [&] { l.tx.send(result_line("s::1")); });
            clock.on_second_look = nullptr;
        };
        auto outcome = drain_worker_results(l.rx, items_of("s", {"1"}), 1, l.out, 0, nullptr, clock);
        if (counted_late) {
            EXPECT_EQ(outcome.end, DrainOutcome::End::Complete);
            EXPECT_EQ(outcome.count, 1u);
        } else {
            // Silence that is still silence on the second look is the worker's.
            EXPECT_EQ(outcome.end, DrainOutcome::End::TimedOut);
        }
        EXPECT_EQ(looks, 1);
    }
}

TEST(Drain, TailIsCappedAndSkipsResults) {
    Lines l;
    std::vector<std::string> lines;
    lines.push_back(result_line("late::1"));
    for (int i = 0; i < 1100; ++i)
        lines.push_back(R"({"type":"diagnostic","severity":"warning","context":"c","message":")" + std::to_string(i) + "\"}");
    std::thread feeder([&] { l.push(lines); });
    drain_until_eof(l.rx, 5, l.out, 0);
    l.rx.reset();
    feeder.join();
    EXPECT_EQ(l.sent().size(), 1023u);  // 1024 handled lines, the first of them a skipped result
}

TEST(WorkerPhase, RunsGroupsOnWorkersWithContext) {
    Recorder rec;
    std::vector<TaskGroup> groups;
    for (int m = 0; m < 6; ++m) groups.push_back(group(fmt::format("m{}.py", m), {"test_a", "test_fail", "test_c"}));
    auto result = run_fake("noisy", std::move(groups), 3, rec);
    EXPECT_FALSE(result.interrupted);
    EXPECT_EQ(result.timings.size(), 18u);
    auto kinds = rec.kinds();
    EXPECT_EQ(kinds.size(), 18u);
    EXPECT_EQ(kinds["m4.py::test_fail"], OutcomeKind::Failed);
    EXPECT_EQ(kinds["m4.py::test_c"], OutcomeKind::Passed);
    EXPECT_EQ(rec.diagnostics.size(), 18u);
    ASSERT_EQ(rec.contexts.size(), 18u);
    EXPECT_TRUE(rec.contexts[0].starts_with("  worker #")) << rec.contexts[0];
    EXPECT_NE(rec.contexts[0].find(" | concurrent: "), std::string::npos);
    // What runs beside a result is read when it comes: a group's first test has the rest of its
    // group beside it at least.
    for (std::size_t i = 0; i < rec.results.size(); ++i) {
        if (!rec.results[i].first.ends_with("::test_a")) continue;
        EXPECT_EQ(rec.contexts[i].find("(none)"), std::string::npos) << rec.results[i].first << ": " << rec.contexts[i];
    }
}

TEST(WorkerPhase, TheRunningTestIsTheNextOfItsGroup) {
    // A group's first test runs as soon as the group is sent; each result starts the next one.
    Recorder rec;
    std::vector<TaskGroup> one;
    one.push_back(group("r.py", {"test_a", "test_b", "test_c"}));
    run_fake("echo", std::move(one), 1, rec);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"start r.py::test_a", "done r.py::test_a", "start r.py::test_b",
                                                     "done r.py::test_b", "start r.py::test_c", "done r.py::test_c"}));

    // Over several workers every test is started once, before it is done.
    Recorder many;
    std::vector<TaskGroup> groups;
    for (int m = 0; m < 6; ++m) groups.push_back(group(fmt::format("m{}.py", m), {"test_a", "test_b"}));
    run_fake("noisy", std::move(groups), 3, many);
    std::map<std::string, int> state;
    for (const auto& e : many.events) {
        auto space = e.find(' ');
        auto& s = state[e.substr(space + 1)];
        if (e.starts_with("start")) EXPECT_EQ(s++, 0) << e;
        else EXPECT_EQ(s++, 1) << e;
    }
    EXPECT_EQ(state.size(), 12u);
    for (const auto& [id, s] : state) EXPECT_EQ(s, 2) << id;
}

TEST(WorkerPhase, WritesTheTaskMessageByteForByte) {
    std::string record = std::filesystem::temp_directory_path() / ("vornale-task-" + std::to_string(::getpid()));
    std::filesystem::remove(record);
    ::setenv("FAKE_WORKER_RECORD", record.c_str(), 1);
    Recorder rec;
    auto g = group("tests/t.py", {"test_a"});
    std::string expected;
    auto payloads = WorkerPayloads::make({"conftest.py"}, {}, {}, {});
    protocol::write_task(expected, g,
                         {*payloads->conftest_paths, *payloads->fixture_modules, *payloads->plugins, std::nullopt,
                          "cleanup", "/root", false, false});
    std::vector<TaskGroup> groups;
    groups.push_back(g);
    run_fake("echo", std::move(groups), 1, rec);
    ::unsetenv("FAKE_WORKER_RECORD");
    std::ifstream in(record);
    std::stringstream got;
    got << in.rdbuf();
    std::filesystem::remove(record);
    // Every session seals its tasks with a secret of its own, last in the line.
    std::string text = got.str();
    auto at = text.find(R"(,"seal":")");
    ASSERT_NE(at, std::string::npos);
    std::string seal = text.substr(at + 9, 32);
    EXPECT_EQ(seal.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.substr(at + 9 + 32), "\"}\n");
    text.erase(at, 9 + 32 + 1);
    EXPECT_EQ(text, expected + "\n");
    std::string with_seal;
    protocol::write_task(with_seal, g,
                         {*payloads->conftest_paths, *payloads->fixture_modules, *payloads->plugins, std::nullopt,
                          "cleanup", "/root", false, false},
                         seal);
    EXPECT_EQ(got.str(), with_seal + "\n");
    EXPECT_EQ(text,
              R"({"protocol_version":7,"modules":[{"module_path":"tests/t.py","items":[{"fn_name":"test_a","param_id":null,)"
              R"("node_id":"tests/t.py::test_a","markers":[]}]}],"conftest_paths":["conftest.py"],"fixture_modules":[],)"
              R"("plugins":{"modules":[],"settings":{}},"timeout_secs":null,"keep_tmp":"cleanup","rootdir":"/root"})"
              "\n");
}

TEST(WorkerPhase, CrashedWorkersAndUnstartableWorkers) {
    Recorder rec;
    std::vector<TaskGroup> groups;
    groups.push_back(group("a.py", {"test_1", "test_2", "test_3", "test_4"}));
    auto result = run_fake("die_after:2", std::move(groups), 1, rec, 0, {"db"});
    EXPECT_FALSE(result.interrupted);
    auto kinds = rec.kinds();
    ASSERT_EQ(kinds.size(), 4u);
    EXPECT_EQ(kinds["a.py::test_2"], OutcomeKind::Passed);
    EXPECT_EQ(rec.results[2].second, TestOutcome::crashed_sentinel());
    EXPECT_EQ(rec.results[3].second, TestOutcome::crashed_sentinel());
    ASSERT_EQ(rec.diagnostics.size(), 1u);
    EXPECT_EQ(rec.diagnostics[0].context, "process-lifetime teardown");

    Recorder none;
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    std::vector<TaskGroup> two;
    two.push_back(group("b.py", {"test_1"}));
    two.push_back(group("c.py", {"test_1"}));
    auto r2 = run_phase_parallel(std::move(two), {}, 2, *payloads, {}, "/nonexistent/python", none, {});
    EXPECT_FALSE(r2.interrupted);
    ASSERT_EQ(none.results.size(), 2u);
    EXPECT_EQ(none.results[0].second, TestOutcome::crashed_sentinel());
}

TEST(WorkerPhase, FailureLimitStopsWithoutInventingLostTests) {
    Recorder rec;
    std::vector<TaskGroup> groups;
    groups.push_back(group("a.py", {"test_fail"}));
    for (int m = 0; m < 5; ++m) groups.push_back(group("q" + std::to_string(m) + ".py", {"test_x", "test_y"}));
    auto result = run_fake("echo", std::move(groups), 1, rec, 1);
    EXPECT_TRUE(result.interrupted);
    // The fake worker knows no stop request, so a group it took before the stop runs whole; the
    // groups still queued never ran and are not reported at all.
    ASSERT_FALSE(rec.results.empty());
    EXPECT_EQ(rec.results[0].first, "a.py::test_fail");
    EXPECT_EQ(rec.results[0].second.kind(), OutcomeKind::Failed);
    EXPECT_LE(rec.results.size(), 3u);
    EXPECT_EQ(rec.kinds().size(), rec.results.size());
    for (std::size_t i = 1; i < rec.results.size(); ++i) EXPECT_EQ(rec.results[i].second.kind(), OutcomeKind::Passed);
    EXPECT_EQ(result.timings.size(), rec.results.size());
}

TEST(WorkerPhase, PrewarmedPoolIsTakenFromTheEndAndLeftoversKilled) {
    std::vector<WorkerProcess> pool;
    for (int i = 0; i < 3; ++i) {
        auto w = setup_worker_process(python(), {fake_worker(), "echo"});
        ASSERT_TRUE(w);
        pool.push_back(std::move(*w));
    }
    pid_t last = pool.back().pid();
    Recorder rec;
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    std::vector<TaskGroup> groups;
    groups.push_back(group("a.py", {"test_1"}));
    ParallelSettings settings;
    settings.worker_args = {fake_worker(), "echo"};
    run_phase_parallel(std::move(groups), settings, 3, *payloads, {}, python(), rec, std::move(pool));
    EXPECT_EQ(rec.results.size(), 1u);
    // Every worker of the pool has been reaped.
    EXPECT_EQ(::kill(last, 0), -1);
}

TEST(WorkerPool, StartedAtOnceKeepsOrderAndDropsWhatCannotStart) {
    auto started = prewarm_workers(python(), 3);
    ASSERT_EQ(started.size(), 3u);
    std::set<pid_t> pids;
    for (auto& w : started) pids.insert(w.pid());
    EXPECT_EQ(pids.size(), 3u);
    kill_pool(std::move(started));
    for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_TRUE(prewarm_workers("/nonexistent/python", 2).empty());
    EXPECT_TRUE(prewarm_workers(python(), 0).empty());
}

TEST(WorkerPool, AWorkerWaitsForWorkOnceItSaysSoAndItsWordIsLeftForItsSession) {
    struct Case {
        const char* script;
        bool collected;
        bool waits;
    };
    const Case cases[] = {
        {"import sys; print(flush=True); sys.stdin.readline()", false, true},
        // Still starting: nothing written yet.
        {"import sys; sys.stdin.readline()", false, false},
        // It collected files for the run, whose word the collection has read already.
        {"import sys; sys.stdin.readline()", true, true},
        // Gone without a word.
        {"pass", false, false},
    };
    for (const auto& c : cases) {
        auto w = start_worker_process(python(), {"-c", c.script});
        ASSERT_TRUE(w);
        if (c.collected) w->add_collected("a.py", 12.0);
        const bool writes = std::string_view(c.script).find("print") != std::string_view::npos;
        const bool ends = std::string_view(c.script) == "pass";
        if (writes || ends) {
            // The word (or the end) is in the pipe before the look.
            pollfd p{w->output_fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 30000), 1) << c.script;
        }
        EXPECT_EQ(w->waits_for_work(), c.waits) << c.script;
        if (writes) {
            // Looked at, not read: the session that takes the worker still finds it.
            char byte = 0;
            ASSERT_EQ(::read(w->output_fd(), &byte, 1), 1);
            EXPECT_EQ(byte, '\n');
        }
        std::vector<WorkerProcess> pool;
        pool.push_back(std::move(*w));
        kill_pool(std::move(pool));
    }
}

TEST(WorkerProcess, AKilledWorkerStillDyingIsReapedWhenTheRunEnds) {
    // Killed, then dropped at once: its owner does not wait for it to die, and the run's end reaps
    // it, whether it was gone by then or not. No zombie is left behind either way.
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        auto w = start_worker_process(python(), {"-c", "import sys; sys.stdin.readline()"});
        ASSERT_TRUE(w);
        pids.push_back(w->pid());
        w->kill();
    }
    reap_killed_workers();
    for (pid_t pid : pids) {
        int status = 0;
        errno = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << pid;
        EXPECT_EQ(errno, ECHILD) << pid;
    }
    // Nothing is left to reap a second time.
    reap_killed_workers();
}

TEST(WorkerPool, EarlyWorkersOnlyForAnExplicitCountAndAtMostOnePerTestFile) {
    namespace ex = config::execution_mode;
    config::Config c;
    for (config::ExecutionMode mode : {config::ExecutionMode{ex::Auto{}}, config::ExecutionMode{ex::Serial{}},
                                       config::ExecutionMode{ex::Workers{1}}}) {
        c.execution = mode;
        EXPECT_TRUE(start_early_workers(c, 5, python()).take().empty());
    }
    c.execution = ex::Workers{4};
    EXPECT_TRUE(start_early_workers(c, 0, python()).take().empty());
    std::set<pid_t> pids;
    {
        PoolGuard early = start_early_workers(c, 2, python());
        auto taken = early.take();
        EXPECT_EQ(taken.size(), 2u);
        for (auto& w : taken) pids.insert(w.pid());
        early.workers = std::move(taken);
    }
    // What the run did not take is killed and reaped with the guard.
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(WorkerPool, EarlyWorkersThatCannotStartLeaveTheirTestsReportedLost) {
    config::Config c;
    c.execution = config::execution_mode::Workers{2};
    PoolGuard early = start_early_workers(c, 2, "/nonexistent/python");
    // Tried, so the execute step leaves the retry to the sessions, as after a failed prewarm.
    EXPECT_EQ(early.requested, 2u);
    auto pool = early.take();
    EXPECT_TRUE(pool.empty());
    Recorder rec;
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    std::vector<TaskGroup> groups;
    groups.push_back(group("b.py", {"test_1"}));
    groups.push_back(group("c.py", {"test_1"}));
    auto result = run_phase_parallel(std::move(groups), {}, 2, *payloads, {}, "/nonexistent/python", rec, std::move(pool));
    EXPECT_FALSE(result.interrupted);
    ASSERT_EQ(rec.results.size(), 2u);
    for (auto& [id, outcome] : rec.results) EXPECT_EQ(outcome, TestOutcome::crashed_sentinel()) << id;
}

TEST(WorkerCollection, WorkersStillStartingAreHandedNothingUntilTheyAreReady) {
    // Workers that read one task and end without answering: any file handed to them comes back to
    // this process, and the worker is dropped. Until they say they are ready (a bare line) they are
    // handed nothing and stay.
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    const std::vector<std::string> files{"a.py", "b.py", "c.py", "d.py"};
    for (const bool says_ready : {false, true}) {
        std::vector<WorkerProcess> workers;
        for (int i = 0; i < 2; ++i) {
            const char* script = says_ready ? "import sys; print(flush=True); sys.stdin.readline()"
                                             : "import sys; sys.stdin.readline()";
            auto w = start_worker_process(python(), {"-c", script});
            ASSERT_TRUE(w);
            workers.push_back(std::move(*w));
        }
        // Both words are in the pipes before the collection looks: it hands files out at its first look.
        if (says_ready) {
            for (auto& w : workers) {
                pollfd p{w.output_fd(), POLLIN, 0};
                ASSERT_EQ(::poll(&p, 1, 30000), 1);
            }
        }
        std::vector<std::size_t> here;
        auto answers = collect_in_workers(workers, *payloads, "/", files, [&](std::size_t i) { here.push_back(i); });
        ASSERT_EQ(answers.size(), files.size());
        for (const auto& a : answers) EXPECT_FALSE(a);
        if (says_ready) std::sort(here.begin(), here.end());  // taken back from the workers in any order
        EXPECT_EQ(here, (std::vector<std::size_t>{0, 1, 2, 3})) << says_ready;
        // Not ready, the whole collection happened here, in file order, and both workers are kept.
        EXPECT_EQ(workers.size(), says_ready ? 0u : 2u) << says_ready;
        for (auto& w : workers) EXPECT_TRUE(w.collected().empty());
        kill_pool(std::move(workers));
    }
}

TEST(WorkerCollection, ARunOnWorkersWaitsForThemToStartUntilTheyAreLate) {
    // Workers that say they are ready after a while, then read one task and end: waited for, they
    // are handed every file (and, ending, give them back). Workers that never say it nor read their
    // input: after the wait, every file is collected here in order. Handed files while they started
    // (where the machine has the cores for it), they are dropped, their input holding those files;
    // else they are kept.
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    const std::vector<std::string> files{"a.py", "b.py", "c.py", "d.py"};
    struct Case {
        const char* script;
        std::chrono::milliseconds late_after;
        bool starts;  // says it is ready before it is late
    };
    for (const Case& c : {Case{"import sys, time; time.sleep(0.3); print(flush=True); sys.stdin.readline()",
                               std::chrono::milliseconds(20000), true},
                          Case{"import time; time.sleep(600)", std::chrono::milliseconds(400), false}}) {
        std::vector<WorkerProcess> workers;
        for (int i = 0; i < 2; ++i) {
            auto w = start_worker_process(python(), {"-c", c.script});
            ASSERT_TRUE(w);
            workers.push_back(std::move(*w));
        }
        // The wait counts from the first worker's start.
        const auto began = workers.front().started_at();
        std::optional<std::chrono::steady_clock::duration> first_here;
        std::vector<std::size_t> here;
        auto answers = collect_in_workers(workers, *payloads, "/", files,
                                          [&](std::size_t i) {
                                              if (!first_here) first_here = std::chrono::steady_clock::now() - began;
                                              here.push_back(i);
                                          },
                                          {CollectHere::WhileWorkersStart, c.late_after, {}});
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_EQ(answers.size(), files.size());
        if (c.starts) {
            std::sort(here.begin(), here.end());
            EXPECT_LT(took, c.late_after);
        } else {
            ASSERT_TRUE(first_here);
            EXPECT_GE(*first_here, c.late_after);
        }
        EXPECT_EQ(here, (std::vector<std::size_t>{0, 1, 2, 3})) << c.script;
        const bool handed_while_starting = threads::usable_cores() >= 4;
        EXPECT_EQ(workers.size(), c.starts || handed_while_starting ? 0u : 2u) << c.script;
        kill_pool(std::move(workers));
    }
}

TEST(WorkerCollection, ARunThatMayStayHereTakesBackTheFilesOfAWorkerFarSlowerThanItself) {
    // Workers that say they are ready, read one task and then take far longer over it than any
    // import here: a run that may keep its tests here collects the files they hold itself once it
    // has nothing else to collect, and drops them. Asked to leave the files to its workers, it waits
    // for them instead, until they end.
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    const std::vector<std::string> files{"a.py", "b.py", "c.py", "d.py", "e.py", "f.py", "g.py", "h.py"};
    struct Case {
        CollectHere here;
        const char* script;
    };
    for (const Case& c : {Case{CollectHere::Throughout,
                               "import sys, time; print(flush=True); sys.stdin.readline(); time.sleep(600)"},
                          Case{CollectHere::WhileWorkersStart,
                               "import sys, time; print(flush=True); sys.stdin.readline(); time.sleep(0.5)"}}) {
        std::vector<WorkerProcess> workers = ready_workers(c.script);
        ASSERT_EQ(workers.size(), 2u);
        const auto began = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::duration> last_here;
        std::vector<std::size_t> here;
        auto answers = collect_in_workers(workers, *payloads, "/", files,
                                          [&](std::size_t i) {
                                              here.push_back(i);
                                              last_here = std::chrono::steady_clock::now() - began;
                                          },
                                          {c.here, std::chrono::milliseconds(0), {}});
        ASSERT_EQ(answers.size(), files.size());
        for (const auto& a : answers) EXPECT_FALSE(a);
        std::sort(here.begin(), here.end());
        EXPECT_EQ(here, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_TRUE(workers.empty());
        // Left to its workers, the run collected their files only once they had ended.
        ASSERT_TRUE(last_here);
        if (c.here == CollectHere::WhileWorkersStart) {
            EXPECT_GE(*last_here, std::chrono::milliseconds(450));
        }
        kill_pool(std::move(workers));
    }
}

TEST(WorkerCollection, AFileThatBringsANewPackageIsNotTakenBackByTheTypicalImportHere) {
    // Two ready workers that answer their first task a while after reading it and the next at once;
    // this process's first import takes 0.3 s (it brings in what the files share), the others next
    // to nothing. Judged by the typical import here, workers 0.4 s at their first files are far
    // slower, and their files are taken back. Files that import a package this process does not
    // hold cost there what they would cost here, and are waited for, at a worker's first file as
    // long as the first import here took and 0.2 s more: so long, and no longer (a worker stuck
    // at such a file gives it up).
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    const std::vector<std::string> files{"a.py", "b.py", "c.py", "d.py", "e.py", "f.py", "g.py", "h.py"};
    struct Case {
        bool new_packages;
        const char* first_task_s;
        bool kept;
    };
    for (const Case& c : {Case{false, "0.4", false}, Case{true, "0.4", true}, Case{true, "600", false}}) {
        const std::string script = fmt::format(
            "import json, sys, time\n"
            "print(flush=True)\n"
            "first = True\n"
            "for line in sys.stdin:\n"
            "    task = json.loads(line)\n"
            "    if first:\n"
            "        time.sleep({})\n"
            "        first = False\n"
            "    for i in range(len(task['files'])):\n"
            "        print(json.dumps({{'type': 'collected', 'index': i, 'items': [], 'ms': 1.0, 'seal': task['seal']}}),"
            " flush=True)\n"
            "    print(json.dumps({{'type': 'collect_done', 'seal': task['seal']}}), flush=True)\n",
            c.first_task_s);
        std::vector<WorkerProcess> workers = ready_workers(script);
        ASSERT_EQ(workers.size(), 2u);
        CollectAlongside alongside;
        alongside.here = CollectHere::Throughout;
        if (c.new_packages) alongside.brings_new_packages = [](std::size_t) { return true; };
        std::vector<std::size_t> here;
        auto answers = collect_in_workers(workers, *payloads, "/", files,
                                          [&](std::size_t i) {
                                              if (here.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                              here.push_back(i);
                                          },
                                          alongside);
        ASSERT_EQ(answers.size(), files.size());
        std::size_t from_workers = 0;
        for (const auto& a : answers) from_workers += a.has_value();
        EXPECT_EQ(here.size() + from_workers, files.size()) << c.new_packages << " " << c.first_task_s;
        EXPECT_EQ(from_workers > 0, c.kept) << c.new_packages << " " << c.first_task_s;
        EXPECT_EQ(workers.size(), c.kept ? 2u : 0u) << c.new_packages << " " << c.first_task_s;
        kill_pool(std::move(workers));
    }
}

TEST(WorkerCollection, WhatAWorkerWritesBoundsItsStartNeverBelowIt) {
    // A worker up after 0.3 s that answers each file 0.2 s after the last, saying importing it took
    // those 0.2 s: whether its words are read at once (the run waits for it) or while this process
    // imports files of its own for 0.4 s each, they show a start of at most the time they were read
    // at, and never less than the 0.3 s it took. The worker collects files in both.
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    // Enough files that this process, however late the worker is, cannot take them all first.
    const std::vector<std::string> files{"a.py", "b.py", "c.py", "d.py", "e.py", "f.py", "g.py", "h.py"};
    const char* script =
        "import json, sys, time\n"
        "time.sleep(0.3)\n"
        "print(flush=True)\n"
        "for line in sys.stdin:\n"
        "    task = json.loads(line)\n"
        "    for i in range(len(task['files'])):\n"
        "        time.sleep(0.2)\n"
        "        print(json.dumps({'type': 'collected', 'index': i, 'items': [], 'ms': 200.0, 'seal': task['seal']}),"
        " flush=True)\n"
        "    print(json.dumps({'type': 'collect_done', 'seal': task['seal']}), flush=True)\n";
    struct Case {
        CollectAlongside alongside;
        std::chrono::milliseconds here;
    };
    for (const Case& c : {Case{{CollectHere::WhileWorkersStart, std::chrono::milliseconds(20000), {}}, std::chrono::milliseconds(0)},
                          Case{{CollectHere::Throughout, std::chrono::milliseconds(0), {}}, std::chrono::milliseconds(400)}}) {
        std::vector<WorkerProcess> workers;
        auto w = start_worker_process(python(), {"-c", script});
        ASSERT_TRUE(w);
        workers.push_back(std::move(*w));
        std::size_t here = 0;
        auto answers = collect_in_workers(workers, *payloads, "/", files,
                                          [&](std::size_t) {
                                              ++here;
                                              std::this_thread::sleep_for(c.here);
                                          },
                                          c.alongside);
        const double took_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - workers.front().started_at()).count();
        ASSERT_EQ(workers.size(), 1u);
        EXPECT_LT(here, files.size());
        const auto within = workers.front().started_within_ms();
        ASSERT_TRUE(within);
        EXPECT_GE(*within, 300.0);
        EXPECT_LE(*within, took_ms);
        kill_pool(std::move(workers));
    }
}

TEST(WorkerProcessLines, LongLinesAreCutAndBadBytesReplaced) {
    const char* script =
        "import sys\n"
        "out = sys.stdout.buffer\n"
        "out.write(b'x' * 10485760 + b'yyyy\\n')\n"
        "out.write(b'z' * 10485759 + b'\\n')\n"
        "out.write(b'caf\\xe9 ok\\n')\n"
        "out.write(b'no newline at the end')\n";
    auto worker = setup_worker_process(python(), {"-c", script});
    ASSERT_TRUE(worker);
    std::vector<std::string> lines;
    while (auto line = worker->lines().recv()) lines.push_back(std::move(*line));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), 10485760u);
    EXPECT_EQ(lines[0].find('y'), std::string::npos);
    EXPECT_EQ(lines[1].size(), 10485760u);
    EXPECT_EQ(lines[1].back(), '\n');
    EXPECT_EQ(lines[2], "caf\xEF\xBF\xBD ok\n");
    EXPECT_EQ(lines[3], "no newline at the end");
    worker->wait();
}

TEST(WorkerPhase, AHungWorkerIsKilledAndItsTestsSubstituted) {
    auto worker = setup_worker_process(python(), {fake_worker(), "hang"});
    ASSERT_TRUE(worker);
    auto g = group("h.py", {"test_1", "test_2"});
    auto payloads = WorkerPayloads::make({}, {}, {}, {});
    std::string line;
    protocol::write_task(line, g,
                         {*payloads->conftest_paths, *payloads->fixture_modules, *payloads->plugins, std::nullopt,
                          "cleanup", "/root", false, false});
    line.push_back('\n');
    std::string error;
    ASSERT_TRUE(worker->write_all(line, error)) << error;
    auto [tx, rx] = make_channel<WorkerMessage>(0);
    auto outcome = drain_worker_results(worker->lines(), g.items(), 1, tx, 0);
    EXPECT_EQ(outcome.end, DrainOutcome::End::TimedOut);
    EXPECT_FALSE(handle_drain_outcome(outcome, g.items(), "h.py", {"db"}, 0, *worker, tx));
    worker->wait();  // killed: the wait returns at once
    tx.reset();
    std::vector<WorkerMessage> sent;
    while (auto m = rx.recv()) sent.push_back(std::move(*m));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(std::get<message::Diagnostic>(sent[0]).entry.message.starts_with("worker 0 was killed as unresponsive"));
    EXPECT_EQ(std::get<message::Result>(sent[2]).outcome.diagnostic()->message, "Worker subprocess unresponsive after 1s");
    EXPECT_EQ(std::get<message::Result>(sent[2]).duration_ms, 1000.0);
}

TEST(Scheduler, AWorkerTakesItsOwnModulesFirstAndLeavesTheOthersHeldModulesToThem) {
    auto group = [](std::string path) {
        TaskGroup g;
        g.modules.push_back({std::move(path), {}});
        return g;
    };
    execution::Scheduler scheduler;
    for (int i = 0; i < 40; ++i) {
        std::string name = std::to_string(i);
        name.insert(name.begin(), 'm');
        scheduler.queue.push_back(group(std::move(name)));
    }
    // What each worker collected, and so holds imported; the front (m0) is the second worker's.
    const execution::CollectedFiles first{{"m3", 1.0}, {"m30", 1.0}};
    const execution::CollectedFiles second{{"m0", 1.0}, {"m25", 1.0}};
    const execution::CollectedFiles none;
    scheduler.held = {{"m3", 1.0}, {"m30", 1.0}, {"m0", 1.0}, {"m25", 1.0}};
    struct Case {
        const execution::CollectedFiles* imported;
        std::string expected;
    };
    const std::vector<Case> cases{
        {&first, "m3"},    // its own, within the few groups looked at
        {&first, "m30"},   // its own, further on: before any other
        {&first, "m1"},    // none of its own left: the first group nobody holds, not the other's m0
        {&none, "m2"},     // a worker that collected nothing leaves m0 to its holder too
        {&second, "m0"},   // the holder takes it
        {&second, "m25"},  // and its own further on
        {&second, "m4"},
        {nullptr, "m5"},
    };
    for (const auto& c : cases) {
        auto popped = scheduler.pop(nullptr, c.imported);
        ASSERT_TRUE(popped.has_value());
        EXPECT_EQ(popped->modules.front().path, c.expected);
    }
    EXPECT_EQ(scheduler.queue.size(), 32u);
    std::atomic<int> stop{execution::kStopFinishRunning};
    EXPECT_FALSE(scheduler.pop(&stop, &first).has_value());

    // Only groups another worker holds are left: they are taken all the same, the quickest to
    // import again first.
    execution::Scheduler tail;
    tail.queue.push_back(group("m0"));
    tail.queue.push_back(group("m25"));
    tail.held = {{"m0", 30.0}, {"m25", 2.0}};
    EXPECT_EQ(tail.pop(nullptr, &first)->modules.front().path, "m25");
    EXPECT_EQ(tail.pop(nullptr, &none)->modules.front().path, "m0");
}

TEST(Scheduler, NoGroupIsTakenAheadFromTheLastOnesNorWhereItIsExpectedToTakeLong) {
    auto group = [](std::string path, double ms) {
        TaskGroup g;
        g.modules.push_back({std::move(path), {}, ms});
        return g;
    };
    struct Case {
        const char* name;
        std::vector<double> queued_ms;  // the queue, front first
        std::size_t spare;
        bool taken;
    };
    const std::vector<Case> cases{
        {"a quick group, more than the spare ones queued", {1.0, 1.0, 1.0}, 2, true},
        {"no more than the spare ones queued", {1.0, 1.0}, 2, false},
        {"a group expected to take the limit", {20.0, 1.0, 1.0}, 0, false},
        {"one expected to take longer", {500.0, 1.0}, 0, false},
        {"one nothing estimated", {0.0, 1.0}, 0, true},
    };
    for (const auto& c : cases) {
        execution::Scheduler scheduler;
        for (std::size_t i = 0; i < c.queued_ms.size(); ++i) {
            std::string name = std::to_string(i);
            name.insert(name.begin(), 'm');
            scheduler.queue.push_back(group(std::move(name), c.queued_ms[i]));
        }
        auto ahead = scheduler.pop_ahead(nullptr, c.spare, nullptr, 20.0);
        EXPECT_EQ(ahead.has_value(), c.taken) << c.name;
        EXPECT_EQ(scheduler.queue.size(), c.queued_ms.size() - (c.taken ? 1 : 0)) << c.name;
        // A group left where it is still goes to the next worker that asks.
        if (!c.taken) {
            EXPECT_EQ(scheduler.pop(nullptr)->modules.front().path, "m0") << c.name;
        }
    }
    // A group's expectation is its modules' together.
    TaskGroup both = group("a", 12.0);
    both.modules.push_back({"b", {}, 9.0});
    EXPECT_EQ(both.estimate_ms(), 21.0);
}

TEST(Scheduler, AWorkerKeepsWhatItCollectedWhereverItIsMoved) {
    execution::WorkerProcess worker;
    worker.add_collected("a.py", 140.0);
    worker.add_collected("b.py", 2.0);
    worker.add_collected("a.py", 9.0);  // collected once: the first figure stands
    std::vector<execution::WorkerProcess> pool;
    pool.push_back(std::move(worker));
    execution::WorkerProcess taken = std::move(pool.back());
    EXPECT_EQ(taken.collected(), (execution::CollectedFiles{{"a.py", 140.0}, {"b.py", 2.0}}));
}

TEST(Scheduler, WhatAHeldModuleCostsAnotherWorkerLeavesOutWhatEveryWorkerImportedOnce) {
    using Files = execution::CollectedFiles;
    // Each worker's first import carried the package under test (about 140 ms); one module takes
    // seconds of its own. That one is the second worker's largest, so its first keeps its figure:
    // another worker waits for it at most that long.
    const Files a{{"a1.py", 141.0}, {"a2.py", 3.0}};
    const Files b{{"b1.py", 138.0}, {"b2.py", 2.0}, {"slow.py", 4500.0}};
    const Files c{{"c1.py", 139.0}};
    const auto held = execution::held_import_ms({&a, &b, &c});
    EXPECT_EQ(held, (Files{{"a1.py", 2.0}, {"a2.py", 3.0}, {"b1.py", 138.0}, {"b2.py", 2.0}, {"slow.py", 4361.0},
                           {"c1.py", 0.0}}));
    // One worker alone does not tell what is shared: its figures stand.
    EXPECT_EQ(execution::held_import_ms({&b}), b);
    EXPECT_TRUE(execution::held_import_ms({}).empty());
}

// `asker` asks for a group on a thread of its own; 50 ms later `take` runs here (the holder, back for
// more): what `take` got, and whether the asker got a group.
template <class Take>
std::pair<std::optional<TaskGroup>, bool> taken_while_another_waits(execution::Scheduler& scheduler,
                                                                    const execution::CollectedFiles* asker, Take take) {
    std::optional<std::optional<TaskGroup>> waited;
    std::thread asking([&] { waited = scheduler.pop(nullptr, asker); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto own = take();
    asking.join();
    return {std::move(own), !waited || waited->has_value()};
}

TEST(Scheduler, WhatThisProcessImportedIsLeftToItAndItNeverWaitsForAHolder) {
    auto group = [](std::string path) {
        TaskGroup g;
        g.modules.push_back({std::move(path), {}});
        return g;
    };
    // Two workers and this process each paid the package under test (about 140 ms) in their first
    // import; this process also imported a module of seconds to collect it.
    const execution::CollectedFiles a{{"a1.py", 141.0}, {"a2.py", 3.0}};
    const execution::CollectedFiles b{{"b1.py", 138.0}};
    const execution::CollectedFiles here{{"here_slow.py", 4000.0}, {"here2.py", 2.0}};
    execution::Scheduler scheduler;
    for (const char* path : {"here_slow.py", "a2.py", "free.py"}) scheduler.queue.push_back(group(path));
    scheduler.held = execution::held_import_ms({&a, &b, &here});
    // A worker done with its own takes what nobody holds, then the quickest to import again.
    EXPECT_EQ(scheduler.pop(nullptr, &b)->modules.front().path, "free.py");
    EXPECT_EQ(scheduler.pop(nullptr, &b)->modules.front().path, "a2.py");
    // Only this process's slow module is left: the worker waits, this process takes it.
    auto [own, asker_got] =
        taken_while_another_waits(scheduler, &b, [&] { return scheduler.pop(nullptr, &here, false, false); });
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->modules.front().path, "here_slow.py");
    EXPECT_FALSE(asker_got);
    // This process takes a module a worker holds at once, however long importing it takes.
    execution::Scheduler other;
    other.queue.push_back(group("slow.py"));
    other.held = {{"slow.py", 60'000.0}};
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(other.pop(nullptr, &here, false, false)->modules.front().path, "slow.py");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST(Scheduler, AModuleSlowToImportIsLeftToTheWorkerThatHoldsItForAsLongAsImportingItAgainWouldTake) {
    auto group = [](std::string path) {
        TaskGroup g;
        g.modules.push_back({std::move(path), {}});
        return g;
    };
    const execution::CollectedFiles holder{{"slow.py", 60'000.0}};
    const execution::CollectedFiles other{{"quick.py", 1.0}};
    // The other worker asks while the holder is busy: it waits, and the holder, back for more,
    // takes its own module; the other then finds the queue empty.
    {
        execution::Scheduler scheduler;
        scheduler.queue.push_back(group("slow.py"));
        scheduler.held = {{"slow.py", 60'000.0}, {"quick.py", 1.0}};
        // Not taken while the other waits: the holder takes it.
        auto [own, asker_got] = taken_while_another_waits(scheduler, &other, [&] { return scheduler.pop(nullptr, &holder); });
        ASSERT_TRUE(own.has_value());
        EXPECT_EQ(own->modules.front().path, "slow.py");
        EXPECT_FALSE(asker_got);
    }
    // The holder never comes back (its worker is gone): once as long as importing it would take has
    // passed, the other worker takes it. Nor is it taken ahead by a worker that does not hold it.
    {
        execution::Scheduler scheduler;
        scheduler.queue.push_back(group("slow.py"));
        scheduler.queue.push_back(group("quick.py"));
        scheduler.held = {{"slow.py", 150.0}, {"quick.py", 1.0}};
        EXPECT_EQ(scheduler.pop(nullptr, &other)->modules.front().path, "quick.py");
        EXPECT_FALSE(scheduler.pop_ahead(nullptr, 0, &other).has_value());
        const auto began = std::chrono::steady_clock::now();
        auto late = scheduler.pop(nullptr, &other);
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(late->modules.front().path, "slow.py");
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
    }
    // The queue changes while the other waits, and its time is up before it has the lock back:
    // it takes what the queue holds now, not the group it chose before (gone here).
    {
        execution::Scheduler scheduler;
        scheduler.queue.push_back(group("slow.py"));
        scheduler.held = {{"slow.py", 100.0}, {"quick.py", 1.0}};
        std::optional<std::optional<TaskGroup>> waited;
        std::thread asking([&] { waited = scheduler.pop(nullptr, &other); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
            std::lock_guard lock(scheduler.mutex);
            // The holder took it and another session gave a group back; nothing woke the other.
            TaskGroup given_back = group("later.py");
            scheduler.queue.pop_front();
            scheduler.queue.push_back(std::move(given_back));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        asking.join();
        ASSERT_TRUE(waited.has_value() && waited->has_value());
        ASSERT_EQ((*waited)->modules.size(), 1u);
        EXPECT_EQ((*waited)->modules.front().path, "later.py");
        EXPECT_TRUE(scheduler.queue.empty());
    }
    // A stop ends the wait at once.
    {
        execution::Scheduler scheduler;
        scheduler.queue.push_back(group("slow.py"));
        scheduler.held = {{"slow.py", 60'000.0}};
        std::atomic<int> stop{execution::kStopRunning};
        std::optional<std::optional<TaskGroup>> waited;
        std::thread asking([&] { waited = scheduler.pop(&stop, &other); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        scheduler.request_stop(stop, execution::kStopFinishRunning);
        asking.join();
        ASSERT_TRUE(waited.has_value());
        EXPECT_FALSE(waited->has_value());
    }
}
