#include "execution/drain.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/log.hpp"
#include "protocol/convert.hpp"
#include "protocol/wire.hpp"

namespace vornale::execution {

namespace {

constexpr std::string_view kTarget = "_vornale::parallel::drain";
using Clock = std::chrono::steady_clock;

// Beyond this a deadline would overflow the clock: wait without one.
constexpr std::uint64_t kMaxDeadlineSecs = 1000000000;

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
    std::uint64_t secs;
    Clock::time_point at;
    bool bounded() const { return secs <= kMaxDeadlineSecs; }
    void renew() {
        if (bounded()) at = Clock::now() + std::chrono::seconds(secs);
    }
    bool passed() const { return bounded() && Clock::now() >= at; }
};

// A line, a time-out, or the channel's end.
std::variant<std::string, RecvTimeout, RecvClosed> next_line(Receiver<std::string>& lines, const Deadline& d) {
    if (d.bounded()) return lines.recv_until(d.at);
    auto line = lines.recv();
    if (!line) return RecvClosed{};
    return std::move(*line);
}

void send_result(Sender<WorkerMessage>& tx, NodeId id, TestOutcome outcome, double ms, std::uint64_t session) {
    tx.send(message::Result{std::move(id), std::move(outcome), ms, session});
}

}  // namespace

bool dispatch_non_result(std::string_view line, Sender<WorkerMessage>& tx) {
    auto envelope = protocol::WireEnvelope::deserialize(line);
    std::string type = envelope ? envelope->type : std::string("result");
    if (type == "result") return false;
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

DrainOutcome drain_worker_results(Receiver<std::string>& lines, std::size_t expected, std::uint64_t secs,
                                  Sender<WorkerMessage>& tx, std::uint64_t session) {
    DrainOutcome out;
    if (expected == 0) return out;
    Deadline deadline{secs, {}};
    deadline.renew();
    bool version_warned = false;
    while (true) {
        if (deadline.passed()) return {DrainOutcome::End::TimedOut, out.count};
        auto next = next_line(lines, deadline);
        if (std::holds_alternative<RecvTimeout>(next)) return {DrainOutcome::End::TimedOut, out.count};
        if (std::holds_alternative<RecvClosed>(next)) return {DrainOutcome::End::WorkerExited, out.count};
        const std::string& raw = std::get<std::string>(next);
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        if (dispatch_non_result(line, tx)) {
            deadline.renew();
            continue;
        }
        auto result = protocol::WireResult::deserialize(line);
        if (result) {
            if (!version_warned && result->protocol_version != protocol::kProtocolVersion) {
                std::string expected_v = std::to_string(protocol::kProtocolVersion);
                std::string got = std::to_string(result->protocol_version);
                log::warn(kTarget, "Worker protocol version mismatch — results may be unreliable",
                          {{"expected", expected_v}, {"got", got}});
                version_warned = true;
            }
            deadline.renew();
            auto [id, outcome, ms] = protocol::into_outcome(std::move(*result));
            send_result(tx, std::move(id), std::move(outcome), ms, session);
            ++out.count;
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
                send_result(tx, NodeId(minimal->node_id), protocol::error_outcome("Unknown wire result: " + reason),
                            minimal->duration_ms, session);
            } else {
                log::warn(kTarget, "bad worker output", {{"error", reason}, {"output", line}});
                send_result(tx, NodeId("<worker>::malformed_output"),
                            protocol::error_outcome("Malformed worker result (JSON, but not a result): " + reason), 0.0,
                            session);
            }
            ++out.count;
        }
        if (out.count == expected) return out;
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

bool handle_drain_outcome(const DrainOutcome& outcome, const std::vector<TestItemPtr>& items, std::string_view module,
                          const std::vector<std::string>& names, std::uint64_t session, WorkerProcess& worker,
                          Sender<WorkerMessage>& tx, std::uint64_t secs) {
    switch (outcome.end) {
        case DrainOutcome::End::Complete: return true;
        case DrainOutcome::End::TimedOut: {
            std::string s = std::to_string(secs);
            log::error(kTarget, "worker subprocess unresponsive; killing", {{"module", module}, {"watchdog_secs", s}});
            worker.kill();
            warn_skipped_process_teardowns(names, session, "killed as unresponsive", tx);
            for (std::size_t i = outcome.count; i < items.size(); ++i)
                send_result(tx, items[i]->node_id,
                            protocol::error_outcome(fmt::format("Worker subprocess unresponsive after {}s", secs)),
                            static_cast<double>(secs) * 1000.0, session);
            return false;
        }
        case DrainOutcome::End::WorkerExited:
            warn_skipped_process_teardowns(names, session, "lost before it finished", tx);
            for (std::size_t i = outcome.count; i < items.size(); ++i)
                send_result(tx, items[i]->node_id, TestOutcome::crashed_sentinel(), 0.0, session);
            return false;
    }
    return false;
}

void drain_until_eof(Receiver<std::string>& lines, std::uint64_t secs, Sender<WorkerMessage>& tx,
                     std::uint64_t session) {
    Deadline deadline{secs, {}};
    deadline.renew();
    std::size_t handled = 0;
    std::string worker_id = std::to_string(session);
    while (true) {
        if (deadline.passed()) {
            log::warn(kTarget, "worker did not close stdout within the watchdog; abandoning its remaining output",
                      {{"worker_id", worker_id}});
            return;
        }
        auto next = next_line(lines, deadline);
        if (!std::holds_alternative<std::string>(next)) return;
        std::string_view line = trim(std::get<std::string>(next));
        if (line.empty()) continue;
        if (handled >= kTailCap) {
            log::warn(kTarget, "worker emitted more than the tail cap after its final task group; abandoning the rest",
                      {{"worker_id", worker_id}, {"max", "1024"}});
            return;
        }
        deadline.renew();
        if (!dispatch_non_result(line, tx)) log::warn(kTarget, "unexpected result after the final task group — skipping");
        ++handled;
    }
}

}  // namespace vornale::execution
