#include "execution/drain.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "core/text/utf8.hpp"
#include "core/time/stopped.hpp"
#include "core/time/wait.hpp"
#include "execution/numbers.hpp"
#include "protocol/convert.hpp"
#include "protocol/wire.hpp"

namespace vornale::execution {

namespace {

constexpr std::string_view kTarget = "_vornale::parallel::drain";
using Clock = std::chrono::steady_clock;

// Beyond this a deadline would overflow the clock: wait without one.
constexpr std::uint64_t kMaxDeadlineSecs = waits::kLongestWaitSecs;

std::string_view trim(std::string_view s) {
    auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // U+00A0 and U+0085 (two bytes each) count as white space as well.
    auto strip2 = [&](bool front) {
        while (s.size() >= 2) {
            std::string_view two = front ? s.substr(0, 2) : s.substr(s.size() - 2);
            if (two != "\xC2\xA0" && two != "\xC2\x85") break;
            front ? s.remove_prefix(2) : s.remove_suffix(2);
        }
    };
    strip2(true);
    strip2(false);
    return s;
}

struct Deadline {
    DrainClock& clock;
    std::uint64_t secs;
    Clock::time_point at{};
    bool bounded() const { return secs <= kMaxDeadlineSecs; }
    void renew() {
        if (bounded()) at = clock.now() + std::chrono::seconds(secs);
    }
    bool passed() const { return bounded() && clock.now() >= at; }
    // Passed, and still passed a moment later. The stop of a run continued after a SIGSTOP is counted
    // by whichever thread takes the continue, which on a loaded machine may run well after this one:
    // until then the time the run stood stopped looks like the worker's silence.
    bool passed_on_second_look() const {
        if (!passed()) return false;
        clock.before_second_look();
        return passed();
    }
};

// How often a session that may be asked to stop looks at the request while it waits.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// A line, a time-out, or the channel's end; with a stop watch, a wait ends at least every
// kStopPoll so that the request is passed on (an early end looks like a time-out that has not
// passed its deadline).
std::variant<std::string, RecvTimeout, RecvClosed> next_line(Receiver<std::string>& lines, const Deadline& d,
                                                             StopWatch* stop, Sender<WorkerMessage>& tx) {
    // Messages wait in `tx` while more lines are at hand: the calling thread is woken once for them.
    if (auto queued = lines.try_recv()) return std::move(*queued);
    tx.release();
    tx.hold();
    bool watching = stop && stop->level && !stop->asked;
    if (!watching) {
        std::optional<Clock::time_point> until;
        if (d.bounded()) until = d.at;
        return d.clock.next_line(lines, until);
    }
    auto until = d.clock.now() + kStopPoll;
    if (d.bounded()) until = std::min(until, d.at);
    return d.clock.next_line(lines, until);
}

void send_result(Sender<WorkerMessage>& tx, const TestItemPtr& item, TestOutcome outcome, double ms,
                 std::uint64_t session, bool lost = false, bool unstarted = false) {
    tx.send(message::Result{item->node_id, std::move(outcome), ms, session, lost, unstarted, item});
}

// The watchdog window a "watchdog" line asks for: the test's own time-out plus the margin, never
// less than the window of the task's time-out; a test without a limit gets the default window.
std::uint64_t watchdog_window(std::string_view line, std::uint64_t base) {
    auto value = protocol::parse_value(line);
    if (!value) return base;
    const protocol::Value* secs = value->find("secs");
    if (!secs || secs->kind == protocol::Value::Kind::Null) return std::max(base, drain_timeout_secs(std::nullopt));
    double s = secs->kind == protocol::Value::Kind::Float      ? secs->float_value
               : secs->kind == protocol::Value::Kind::Unsigned ? static_cast<double>(secs->unsigned_value)
                                                               : 0.0;
    return std::max(base, drain_timeout_secs(saturating_u64(std::ceil(s))));
}

// What `dispatch_non_result` does for a line whose type is already known.
bool dispatch_typed(std::string_view line, std::string_view type, Sender<WorkerMessage>& tx) {
    if (type == "result") return false;
    // Outside a group drain these have nothing left to act on.
    if (type == "watchdog" || type == "stopped") return true;
    if (type == "diagnostic") {
        if (auto d = protocol::WireDiagnostic::deserialize(line))
            tx.send(message::Diagnostic{std::move(*d).into_entry()});
        return true;
    }
    if (type == "trace") {
        if (auto t = protocol::WireTrace::deserialize(line)) {
            log::Level level = t->level == "debug"   ? log::Level::Debug
                               : t->level == "info"  ? log::Level::Info
                               : t->level == "warn"  ? log::Level::Warn
                               : t->level == "error" ? log::Level::Error
                                                     : log::Level::Trace;
            log::emit(level, kTarget, t->message, {{"module", t->module}});
        }
        return true;
    }
    log::warn(kTarget, "unknown worker message type — skipping", {{"msg_type", type}});
    return true;
}

// Past this many dropped lines per session the user has been told enough; the log hears of the rest.
constexpr std::size_t kDroppedShown = 20;

// Tells the user (a warning diagnostic) and the log that a worker line was dropped.
void report_dropped(Sender<WorkerMessage>& tx, StopWatch* stop, std::size_t& local_shown, std::string message) {
    log::warn(kTarget, "dropping a worker line", {{"reason", message}});
    std::size_t& shown = stop ? stop->dropped_shown : local_shown;
    if (shown >= kDroppedShown) return;
    if (++shown == kDroppedShown) message += " (further dropped lines of this worker are only logged)";
    tx.send(message::Diagnostic{DiagnosticEntry::from_wire("warning", "worker results", std::move(message), "", 0)});
}

std::string excerpt(std::string_view line) {
    constexpr std::size_t kShown = 160;
    if (line.size() <= kShown) return std::string(line);
    std::size_t cut = text::previous_boundary(line, kShown + 1);  // whole characters only
    return std::string(line.substr(0, cut)) + "…";
}

// What a line that did not come from the worker itself is: nothing to act on. True when the line
// was taken care of here (dropped or logged); false when it carries the worker's seal, or when
// lines are not checked.
bool unsealed(std::string_view line, const std::optional<protocol::WireEnvelope>& envelope, StopWatch* stop,
              Sender<WorkerMessage>& tx, std::uint64_t session, std::size_t& local_shown) {
    if (!stop || stop->seal.empty()) return false;
    if (envelope && envelope->seal == stop->seal) return false;
    auto value = protocol::parse_value(line);
    if (!value) {
        log::warn(kTarget, "ignoring non-protocol line on worker stdout", {{"error", value.error().display()}, {"output", line}});
        return true;
    }
    if (value->kind != protocol::Value::Kind::Object) {
        log::warn(kTarget, "bad worker output", {{"error", "not a JSON object"}, {"output", line}});
        return true;
    }
    report_dropped(tx, stop, local_shown,
                   fmt::format("worker {} printed a line it did not write (code under test wrote into the "
                               "protocol stream); it was dropped: {}",
                               session, excerpt(line)));
    return true;
}

// Holds what a drain sends while it reads lines already at hand; sends it on every way out.
struct Held {
    Sender<WorkerMessage>& tx;
    explicit Held(Sender<WorkerMessage>& t) : tx(t) { tx.hold(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { tx.release(); }
};

void report_damage(Sender<WorkerMessage>& tx, std::uint64_t session, std::string_view damage) {
    tx.send(message::Diagnostic{DiagnosticEntry::from_wire(
        "error", "worker results",
        fmt::format("worker {} wrote damaged results ({}); it was stopped, and the tests it had not answered are "
                    "reported as errors",
                    session, damage),
        "", 0)});
}

// For a "stopped" line of a worker that waits for the run: what the run has missed, when the
// worker has written answers to task `task` (counted from 1 over the worker's test tasks) that
// the run, holding `answered` of them, never received, or has gone past that task altogether.
std::optional<std::string> idle_past(std::string_view line, std::uint64_t task, std::size_t answered) {
    if (task == 0) return std::nullopt;
    auto value = protocol::parse_value(line);
    if (!value) return std::nullopt;
    const protocol::Value* idle = value->find("idle");
    const protocol::Value* tasks = value->find("tasks");
    const protocol::Value* answers = value->find("answers");
    if (!idle || idle->kind != protocol::Value::Kind::Bool || !idle->boolean || !tasks ||
        tasks->kind != protocol::Value::Kind::Unsigned || !answers || answers->kind != protocol::Value::Kind::Unsigned)
        return std::nullopt;
    if (tasks->unsigned_value > task)
        return fmt::format("the worker waits for the run after its task {}, but the run has only {} answers of its task {}",
                           tasks->unsigned_value, answered, task);
    if (tasks->unsigned_value == task && answers->unsigned_value > answered)
        return fmt::format("the worker wrote {} answers to its task {} and waits for the run, which has {} of them",
                           answers->unsigned_value, task, answered);
    return std::nullopt;
}

}  // namespace

// Time the run spends stopped (Ctrl-Z, SIGSTOP) is no silence of a worker's: the watchdog's clock
// leaves it out.
DrainClock::TimePoint DrainClock::now() const { return stopped::now(); }

// Long enough for a thread kept off the cores by a loaded machine to take its signal; a worker found
// silent that long is no less so a second later.
void DrainClock::before_second_look() const { std::this_thread::sleep_for(std::chrono::seconds(1)); }

DrainClock::Next DrainClock::next_line(Receiver<std::string>& lines, std::optional<TimePoint> until) {
    // `until` is on the clock above; the wait is on the steady clock, which has run on while stopped.
    if (until) return lines.recv_until(*until + std::chrono::duration_cast<Clock::duration>(stopped::total()));
    auto line = lines.recv();
    if (!line) return RecvClosed{};
    return std::move(*line);
}

DrainClock& steady_drain_clock() {
    static DrainClock steady;
    return steady;
}

bool dispatch_non_result(std::string_view line, Sender<WorkerMessage>& tx) {
    auto envelope = protocol::WireEnvelope::deserialize(line);
    return dispatch_typed(line, envelope ? std::string_view(envelope->type) : std::string_view("result"), tx);
}

void StopWatch::poll() {
    if (!level || !worker || asked || level->load(std::memory_order_relaxed) == kStopRunning) return;
    worker->request_stop();
    if (interrupt::interrupt_workers()) worker->interrupt_test();
    asked = true;
}

bool StopWatch::count_failure() {
    if (!failures || maxfail == 0 || !level) return false;
    bool reached = failures->fetch_add(1) + 1 >= maxfail;
    if (reached && scheduler) scheduler->request_stop(*level, kStopFinishRunning);
    return reached;
}

void StopWatch::failed() {
    if (!failures || maxfail == 0 || !worker || !level) return;
    count_failure();
    bool go_on = level->load() == kStopRunning;
    std::string error;
    // A worker that cannot hear the answer is gone; its drain finds out by itself.
    worker->write_all(go_on ? "go\n" : "stop\n", error);
    if (!go_on) asked = true;
}

DrainOutcome drain_worker_results(Receiver<std::string>& lines, const std::vector<TestItemPtr>& items,
                                  std::uint64_t secs, Sender<WorkerMessage>& tx, std::uint64_t session,
                                  StopWatch* stop, DrainClock& clock) {
    DrainOutcome out;
    out.answered.assign(items.size(), false);
    out.window_secs = secs;
    if (items.empty()) return out;
    // The worker runs the group's tests in order and answers each before the next starts: the
    // only test a line can speak for is the first one without an answer. A line naming a test
    // outside the group, one already answered or one yet to run never takes any test's outcome.
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) position.emplace(items[i]->node_id.view(), i);
    std::size_t local_shown = 0;
    auto ended = [&](DrainOutcome::End end) {
        out.end = end;
        return std::move(out);
    };
    auto drop = [&](std::string_view node_id, std::string_view why) {
        report_dropped(tx, stop, local_shown,
                       fmt::format("worker {} sent a result for {}, {}; it was dropped", session, node_id, why));
    };
    // The test running now: the first without an answer (answers only ever come in order).
    auto running = [&]() -> const TestItem* { return out.count < items.size() ? items[out.count].get() : nullptr; };
    // Takes one answer; false when it was dropped.
    auto accept = [&](NodeId id, TestOutcome outcome, double ms) {
        auto it = position.find(id.view());
        if (it == position.end()) {
            drop(id.view(), "a test that is not part of its task");
            return false;
        }
        // A test the group lists twice is run, and answered, once for each place: the answer speaks
        // for the running one, or the group would wait for an answer that never comes.
        const std::size_t at = running() && running()->node_id == id ? out.count : it->second;
        if (out.answered[at]) {
            drop(id.view(), "which already had its result");
            return false;
        }
        if (at != out.count) {
            drop(id.view(), fmt::format("while {} was running", running()->node_id.view()));
            return false;
        }
        out.answered[at] = true;
        ++out.count;
        send_result(tx, items[at], std::move(outcome), ms, session);
        return true;
    };
    Held held(tx);
    Deadline deadline{clock, secs};
    deadline.renew();
    bool version_warned = false;
    auto take_result = [&](protocol::WireResult&& result) {
        if (!version_warned && result.protocol_version != protocol::kProtocolVersion) {
            std::string expected_v = std::to_string(protocol::kProtocolVersion);
            std::string got = std::to_string(result.protocol_version);
            log::warn(kTarget, "Worker protocol version mismatch — results may be unreliable",
                      {{"expected", expected_v}, {"got", got}});
            version_warned = true;
        }
        auto [id, outcome, ms] = protocol::into_outcome(std::move(result));
        bool failure = outcome.is_failure();
        if (accept(std::move(id), std::move(outcome), ms)) {
            // The test's own window ends with its result.
            deadline.secs = secs;
            deadline.renew();
            if (failure && stop) stop->failed();
        }
    };
    while (true) {
        if (stop) {
            stop->poll();
            // The worker stopped on its own (Ctrl-C reached it first); now the run asks as well.
            if (stop->stop_offered && stop->asked) return ended(DrainOutcome::End::Stopped);
        }
        if (deadline.passed_on_second_look()) {
            out.window_secs = deadline.secs;
            return ended(DrainOutcome::End::TimedOut);
        }
        auto next = next_line(lines, deadline, stop, tx);
        if (std::holds_alternative<RecvTimeout>(next)) continue;  // the deadline or the stop request decides
        if (std::holds_alternative<RecvClosed>(next)) return ended(DrainOutcome::End::WorkerExited);
        const std::string& raw = std::get<std::string>(next);
        if (raw.starts_with(kRingDamaged)) {
            out.damage = raw.substr(kRingDamaged.size());
            report_damage(tx, session, out.damage);
            return ended(DrainOutcome::End::Damaged);
        }
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        // A result as this worker writes them, its outcome first and its seal in it, is read in one
        // pass: its envelope (no type, this seal) comes with it. Anything else takes the way below.
        if (stop && !stop->seal.empty() && line.starts_with(R"({"outcome":)")) {
            if (auto result = protocol::WireResult::deserialize(line);
                result && !result->typed && result->seal == stop->seal) {
                take_result(std::move(*result));
                if (out.count == items.size()) return ended(DrainOutcome::End::Complete);
                continue;
            }
        }
        // The line's type is read once; a line without one is a result.
        std::optional<protocol::WireEnvelope> envelope;
        if (auto e = protocol::WireEnvelope::deserialize(line)) envelope = std::move(*e);
        if (unsealed(line, envelope, stop, tx, session, local_shown)) continue;
        const std::string_view type = envelope ? std::string_view(envelope->type) : std::string_view("result");
        if (type == "watchdog") {
            deadline.secs = watchdog_window(line, secs);
            deadline.renew();
            continue;
        }
        if (type == "stopped") {
            deadline.renew();
            // A worker that a stop found waiting for the run says how far it got: past this group's
            // answers that the run has, they were lost on the way (code under test put the results
            // area out of step), and none will come.
            if (auto lost = idle_past(line, stop ? stop->task : 0, out.count)) {
                out.damage = std::move(*lost);
                report_damage(tx, session, out.damage);
                return ended(DrainOutcome::End::Damaged);
            }
            // Legitimate only once the run asked the worker to stop; a worker that Ctrl-C reached
            // before the run saw it is taken at its word as soon as the run asks too.
            if (stop && stop->asked) return ended(DrainOutcome::End::Stopped);
            if (stop && stop->level) {
                // Ctrl-C that reached this worker alone (between two tests) stops the run as well,
                // and the run's request follows.
                if (!stop->stop_offered) {
                    auto value = protocol::parse_value(line);
                    const protocol::Value* reason = value ? value->find("reason") : nullptr;
                    if (reason && reason->kind == protocol::Value::Kind::String && reason->text == "interrupt")
                        tx.send(message::Interrupted{});
                }
                stop->stop_offered = true;
                continue;
            }
            report_dropped(tx, stop, local_shown,
                           fmt::format("worker {} said it stopped, but the run had not asked it to; the line was dropped",
                                       session));
            continue;
        }
        if (type == "interrupted") {
            // Ctrl-C or a test's KeyboardInterrupt ended the running test: the run stops. Only
            // the running test can say so.
            deadline.renew();
            auto value = protocol::parse_value(line);
            const protocol::Value* node = value ? value->find("node_id") : nullptr;
            std::string_view named = node && node->kind == protocol::Value::Kind::String ? std::string_view(node->text)
                                                                                         : std::string_view();
            if (running() && named == running()->node_id.view()) {
                tx.send(message::Interrupted{});
            } else {
                report_dropped(tx, stop, local_shown,
                               fmt::format("worker {} said \"{}\" was interrupted, which is not the test it runs; the "
                                           "line was dropped",
                                           session, named));
            }
            continue;
        }
        if (dispatch_typed(line, type, tx)) {
            deadline.renew();
            continue;
        }
        auto result = protocol::WireResult::deserialize(line);
        if (result) {
            take_result(std::move(*result));
        } else {
            std::string reason = result.error().display();
            if (!protocol::parse_value(line)) {
                log::warn(kTarget, "ignoring non-protocol line on worker stdout", {{"error", reason}, {"output", line}});
                continue;
            }
            deadline.renew();
            if (auto minimal = protocol::WireMinimal::deserialize(line)) {
                log::warn(kTarget, "Unknown outcome from worker — treating as error",
                          {{"error", reason}, {"node_id", minimal->node_id}});
                if (accept(NodeId(minimal->node_id), protocol::error_outcome("Unknown wire result: " + reason),
                           minimal->duration_ms))
                    deadline.secs = secs;
            } else {
                // JSON that names no test (a bare 42, an object without node_id) answers nothing.
                log::warn(kTarget, "bad worker output", {{"error", reason}, {"output", line}});
            }
        }
        if (out.count == items.size()) return ended(DrainOutcome::End::Complete);
    }
}

void warn_skipped_process_teardowns(const std::vector<std::string>& names, std::uint64_t session,
                                    std::string_view reason, Sender<WorkerMessage>& tx) {
    if (names.empty()) return;
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    std::string message = fmt::format(
        "worker {} was {}, so any process-lifetime fixture it had built was never torn down. No other process runs "
        "those teardowns. Declared in this suite: {} — this worker may have built only some of them. Anything they "
        "release outside the process, such as a temp directory, a database or a lock, is still held.",
        session, reason, joined);
    tx.send(message::Diagnostic{DiagnosticEntry::from_wire("warning", "process-lifetime teardown", std::move(message), "", 0)});
}

TestOutcome interrupted_outcome(const NodeId& node_id) {
    return protocol::error_outcome(std::string(node_id.view()) + " — interrupted (KeyboardInterrupt)");
}

bool handle_drain_outcome(const DrainOutcome& outcome, const std::vector<TestItemPtr>& items, std::string_view module,
                          const std::vector<std::string>& names, std::uint64_t session, WorkerProcess& worker,
                          Sender<WorkerMessage>& tx, int stop_level, bool run_interrupted) {
    // Only the first test without an answer can have been running; the others never started.
    // Once the run is stopping they are not reported; before, they are reported lost, but they
    // are no failure of the run's limit (`unstarted`).
    auto unanswered = [&](auto&& substitute) {
        bool first = true;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i < outcome.answered.size() && outcome.answered[i]) continue;
            if (!first && stop_level != kStopRunning) break;
            substitute(items[i], !first);
            first = false;
        }
    };
    switch (outcome.end) {
        case DrainOutcome::End::Complete: return true;
        case DrainOutcome::End::Stopped: return false;
        case DrainOutcome::End::TimedOut: {
            std::uint64_t secs = outcome.window_secs;
            std::string s = std::to_string(secs);
            log::error(kTarget, "worker subprocess unresponsive; killing", {{"module", module}, {"watchdog_secs", s}});
            worker.kill();
            warn_skipped_process_teardowns(names, session, "killed as unresponsive", tx);
            unanswered([&](const TestItemPtr& item, bool unstarted) {
                send_result(tx, item,
                            protocol::error_outcome(fmt::format("Worker subprocess unresponsive after {}s", secs)),
                            static_cast<double>(secs) * 1000.0, session, true, unstarted);
            });
            return false;
        }
        case DrainOutcome::End::Damaged:
            worker.kill();
            warn_skipped_process_teardowns(names, session, "stopped for its damaged results", tx);
            unanswered([&](const TestItemPtr& item, bool unstarted) {
                send_result(tx, item,
                            protocol::error_outcome(fmt::format("Worker results damaged: {}", outcome.damage)), 0.0,
                            session, true, unstarted);
            });
            return false;
        case DrainOutcome::End::WorkerExited:
            warn_skipped_process_teardowns(names, session, "lost before it finished", tx);
            unanswered([&](const TestItemPtr& item, bool unstarted) {
                bool interrupted = stop_level != kStopRunning && run_interrupted;
                send_result(tx, item,
                            interrupted ? interrupted_outcome(item->node_id) : TestOutcome::crashed_sentinel(), 0.0,
                            session, true, unstarted);
            });
            return false;
    }
    return false;
}

TailEnd drain_until_eof(Receiver<std::string>& lines, std::uint64_t secs, Sender<WorkerMessage>& tx,
                        std::uint64_t session, StopWatch* stop, DrainClock& clock) {
    Held held(tx);
    Deadline deadline{clock, secs};
    deadline.renew();
    std::size_t handled = 0;
    std::size_t local_shown = 0;
    std::string worker_id = std::to_string(session);
    while (true) {
        if (stop) stop->poll();
        if (deadline.passed_on_second_look()) {
            log::warn(kTarget, "worker did not close stdout within the watchdog; abandoning its remaining output",
                      {{"worker_id", worker_id}});
            return TailEnd::Abandoned;
        }
        auto next = next_line(lines, deadline, stop, tx);
        // A wait cut short to look at a stop request, or one whose end was the stop's.
        if (std::holds_alternative<RecvTimeout>(next)) {
            if (!deadline.passed_on_second_look()) continue;
            return TailEnd::Abandoned;
        }
        if (std::holds_alternative<RecvClosed>(next)) return TailEnd::Closed;
        if (std::get<std::string>(next).starts_with(kRingDamaged)) {
            report_damage(tx, session, std::string_view(std::get<std::string>(next)).substr(kRingDamaged.size()));
            return TailEnd::Abandoned;
        }
        std::string_view line = trim(std::get<std::string>(next));
        if (line.empty()) continue;
        if (handled >= kTailCap) {
            log::warn(kTarget, "worker emitted more than the tail cap after its final task group; abandoning the rest",
                      {{"worker_id", worker_id}, {"max", "1024"}});
            return TailEnd::Abandoned;
        }
        std::optional<protocol::WireEnvelope> envelope;
        if (auto e = protocol::WireEnvelope::deserialize(line)) envelope = std::move(*e);
        ++handled;
        if (unsealed(line, envelope, stop, tx, session, local_shown)) continue;
        deadline.renew();
        const std::string_view type = envelope ? std::string_view(envelope->type) : std::string_view("result");
        // Every teardown is over: what the worker does from here (exit handlers, waiting for its
        // threads) has a short grace, not the watchdog.
        if (type == "done") return TailEnd::Done;
        if (type == "interrupted") {
            // No test runs after the last group: nothing it could be about.
            report_dropped(tx, stop, local_shown,
                           fmt::format("worker {} said a test was interrupted after its last task; the line was dropped",
                                       session));
            continue;
        }
        if (!dispatch_typed(line, type, tx)) log::warn(kTarget, "unexpected result after the final task group — skipping");
    }
}

}  // namespace vornale::execution
