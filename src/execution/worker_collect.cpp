#include "execution/worker_collect.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "collect/module_cache.hpp"
#include "collect/module_cache_json.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "core/py/py.hpp"
#include "core/threads/cores.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/task.hpp"
#include "protocol/wire.hpp"

namespace vornale::execution {

namespace {

constexpr std::string_view kTarget = "_vornale::worker_collect";
// The files are cut into this many batches per taker (each worker, and the calling process while the
// workers start), so that a worker that starts late or meets slow imports takes fewer of them.
constexpr std::size_t kBatchesPerWorker = 4;
// Batches a worker holds at once, so that it never waits for the next one to be read and sent.
constexpr std::size_t kOutstandingBatches = 2;
// How long a wait for answers lasts before the interrupt request is looked at again.
constexpr int kPollSliceMs = 50;
// A run that may keep its tests in this process takes back the files a worker holds once that worker
// has spent this many times what an import takes here on its current file, and at least
// kLeastTakeBackMs: a worker's first import also imports what the tests share (a large package, the
// uncompiled project), which this process holds already, and beside other processes on shared cores
// it may take far longer than importing the files here does. From a worker still at its first file
// it takes them back sooner, once it has waited, idle, as long as importing them here would take:
// waiting longer could only cost more than that. So too from one handed its files while it started
// whose first import pays what this process's first paid (a package to compile, a large data
// module): once this process holds that, the worker's files cost it little, and all that waiting for
// the worker's answer could gain is its tests run beside this process, which a first run has no
// times to weigh (a wait for it cost two suites' first runs 3-5%).
constexpr double kTakeBackFactor = 4.0;
constexpr double kLeastTakeBackMs = 50.0;
// A file that imports a package this process does not hold yet (a test file's `import pytest`, a
// module of the standard library no file here has imported) costs here about what it costs the
// worker, and no import here so far tells how much. While a worker holds such a file, waiting for
// it is not weighed against importing its files here; at such a file it is not taken to be slow
// until it has spent, since it was up, this long on it, and at its first file as long again as this
// process's first import took, which brought in what the files share (pytest's own import takes
// 100-130 ms beside other processes). Taken back at once, one test file's `import pytest` cost a
// first run of twelve small files a third of its collection, on this process's one thread, where
// the workers paid it beside one another; a wait bounded by four first imports instead would hold
// a suite that shares a large data package up for seconds.
constexpr double kNewPackagesMs = 200.0;

struct Batch {
    std::size_t first = 0;
    std::size_t end = 0;
};

// One worker as this collection drives it: the batches it holds and the output read so far.
struct Driven {
    std::size_t worker = 0;
    std::deque<Batch> batches;  // handed out, in the order the worker answers them
    std::string pending;
    // It has said that it waits for its first task (a bare line): until then it is still starting.
    bool ready = false;
    std::chrono::steady_clock::time_point ready_at{};  // when that word was read
    bool unfit = false;
    std::vector<std::pair<std::size_t, double>> answered;  // the files it sent items for, and their import time
    // When it last answered a file or, idle, was handed a batch: how long its current file has taken.
    std::chrono::steady_clock::time_point since{};
    // It was handed its first files before it said it was ready.
    bool handed_starting = false;
    // What importing and collecting the files it answered took it, by its own clock.
    double imported_ms = 0.0;
};

// Notes on the worker how long its start took at most, from a word of its read at `read_at`: it
// said it was ready, or answered its files after importing them for `imported_ms`, which it could
// begin only once it was up. Read while this process was busy, or from a worker that waited for its
// files, the bound is loose; read at once from one handed its files while it started, it is the
// start itself.
void note_start_bound(WorkerProcess& worker, std::chrono::steady_clock::time_point read_at, double imported_ms) {
    worker.note_started_within(std::chrono::duration<double, std::milli>(read_at - worker.started_at()).count() -
                               imported_ms);
}

std::optional<double> median_ms(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::string collect_task(const WorkerPayloads& payloads, const std::string& rootdir,
                         const std::vector<std::string>& files, Batch batch, std::string_view seal) {
    std::string out = "{\"type\":\"collect\",\"protocol_version\":";
    out += std::to_string(protocol::kProtocolVersion);
    out += ",\"files\":[";
    for (std::size_t i = batch.first; i < batch.end; ++i) {
        if (i != batch.first) out.push_back(',');
        protocol::write_json_string(out, files[i]);
    }
    out += "],\"conftest_paths\":";
    out += *payloads.conftest_paths;
    out += ",\"fixture_modules\":";
    out += *payloads.fixture_modules;
    out += ",\"plugins\":";
    out += *payloads.plugins;
    out += ",\"rootdir\":";
    protocol::write_json_string(out, rootdir);
    out += ",\"seal\":";
    protocol::write_json_string(out, seal);
    out += "}\n";
    return out;
}

// Whether `size` bytes written to the worker's input wait there whole while it has read nothing:
// a worker still starting reads its input only once it is up.
bool input_holds(const WorkerProcess& worker, std::size_t size) {
    const int capacity = worker.input_fd() < 0 ? -1 : ::fcntl(worker.input_fd(), F_GETPIPE_SZ);
    return capacity > 0 && size <= static_cast<std::size_t>(capacity) / 2;
}

// Writes `text` to the worker's input while taking in what it writes meanwhile (into `pending`).
// A worker busy writing the answers to one batch reads the next one only once they are read: a task
// line longer than the pipe holds (many files, many fixture homes) would otherwise wait for a worker
// that waits for this process, for ever. Pieces of at most PIPE_BUF bytes, each once the pipe has
// room, never block.
bool write_reading(WorkerProcess& worker, std::string_view text, std::string& pending, std::string& error) {
    char chunk[16384];
    while (!text.empty()) {
        // As the collection's own waits look at the stop signals: this wait may be as long.
        if (py::lock_held() ? interrupt::poll() : interrupt::requested()) {
            error = "interrupted";
            return false;
        }
        if (worker.input_fd() < 0 || worker.output_fd() < 0) {
            error = "the worker's pipes are closed";
            return false;
        }
        pollfd fds[2] = {{worker.input_fd(), POLLOUT, 0}, {worker.output_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, kPollSliceMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::read(fds[1].fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                error = "the worker ended";
                return false;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            error = "the worker closed its input";
            return false;
        }
        if (fds[0].revents & POLLOUT) {
            const ssize_t n = ::write(fds[0].fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                error = std::strerror(errno);
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return true;
}

namespace od = simdjson::ondemand;

bool read_text(od::value value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text)) return false;
    out.assign(text);
    return true;
}

enum class LineVerdict { Answer, BatchDone, Ignored, OutOfTurn };

// One line of a worker's output, as read.
struct Line {
    std::string type;
    std::string seal;
    std::string message;
    std::optional<std::uint64_t> index;
    std::optional<std::vector<TestItem>> items;
    double ms = 0.0;  // what importing and collecting the file took the worker
};

// `path_of(index)` names the file an answer's index stands for; the index comes before the items.
template <class PathOf>
bool read_line(od::parser& parser, std::string_view text, PathOf path_of, Line& line) {
    simdjson::padded_string padded(text);
    od::document doc;
    if (parser.iterate(padded).get(doc)) return false;
    od::object object;
    if (doc.get_object().get(object)) return false;
    for (auto result : object) {
        od::field member;
        std::string_view key;
        if (std::move(result).get(member) || member.unescaped_key().get(key)) return false;
        od::value v = member.value();
        if (key == "type") {
            if (!read_text(v, line.type)) return false;
        } else if (key == "seal") {
            if (!read_text(v, line.seal)) return false;
        } else if (key == "message") {
            if (!read_text(v, line.message)) return false;
        } else if (key == "index") {
            std::uint64_t index = 0;
            if (v.get_uint64().get(index)) return false;
            line.index = index;
        } else if (key == "items") {
            const std::string* path = line.index ? path_of(*line.index) : nullptr;
            if (!path) return false;
            od::array array;
            if (v.get_array().get(array)) return false;
            std::vector<TestItem> items;
            for (auto element : array) {
                od::value e;
                TestItem item;
                if (std::move(element).get(e) || !collect::module_json::read_item(e, item, collect::module_json::ItemForm::Sparse))
                    return false;
                item.node_id = collect::stored_item_id(*path, item);
                items.push_back(std::move(item));
            }
            line.items = std::move(items);
        } else if (key == "ms") {
            // A figure for the plan only: one that is no duration counts as nothing.
            double ms = 0.0;
            if (!v.get_double().get(ms) && std::isfinite(ms) && ms > 0.0) line.ms = ms;
        }
    }
    return true;
}

// Takes one line of a worker's output: an answer for a file of its batch fills that file's slot.
LineVerdict take_line(od::parser& parser, std::string_view text, std::string_view seal,
                      const std::vector<std::string>& files, const Batch& batch,
                      std::vector<WorkerCollected>& answers, std::vector<bool>& answered,
                      std::vector<std::pair<std::size_t, double>>& by_this_worker, double& imported_ms) {
    auto path_of = [&](std::uint64_t index) -> const std::string* {
        return index < batch.end - batch.first ? &files[batch.first + index] : nullptr;
    };
    Line line;
    if (!read_line(parser, text, path_of, line) || line.seal != seal) return LineVerdict::OutOfTurn;
    if (line.type == "collect_done") return LineVerdict::BatchDone;
    if (line.type == "trace") {
        log::warn(kTarget, "worker trace during collection", {{"message", line.message}});
        return LineVerdict::Ignored;
    }
    if (line.type != "collected" || !line.index || !path_of(*line.index)) return LineVerdict::OutOfTurn;
    const std::size_t index = batch.first + *line.index;
    if (answered[index]) return LineVerdict::OutOfTurn;
    answered[index] = true;
    imported_ms += line.ms;
    if (line.items) by_this_worker.emplace_back(index, line.ms);
    answers[index] = std::move(line.items);
    return LineVerdict::Answer;
}

}  // namespace

std::vector<WorkerCollected> collect_in_workers(std::vector<WorkerProcess>& workers, const WorkerPayloads& payloads,
                                                const std::string& rootdir, const std::vector<std::string>& files,
                                                const std::function<void(std::size_t)>& collect_here,
                                                CollectAlongside alongside) {
    std::vector<WorkerCollected> answers(files.size());
    if (files.empty()) return answers;
    std::vector<bool> answered(files.size(), false);
    std::vector<bool> done_here(files.size(), false);
    const std::string seal = protocol::make_seal();
    const auto started = std::chrono::steady_clock::now();
    std::size_t here = 0;
    long long parse_us = 0;

    const std::size_t takers = workers.size() + 1;
    const std::size_t size = std::max<std::size_t>(1, files.size() / (takers * kBatchesPerWorker));
    std::deque<Batch> queue;
    for (std::size_t first = 0; first < files.size(); first += size)
        queue.push_back({first, std::min(files.size(), first + size)});

    std::vector<Driven> driven(workers.size());
    for (std::size_t w = 0; w < workers.size(); ++w) driven[w].worker = w;
    // From here on a worker that has not said it is ready is late.
    auto late_at = started;
    if (!workers.empty()) {
        auto first = workers.front().started_at();
        for (const auto& w : workers) first = std::min(first, w.started_at());
        late_at = first + alongside.workers_late_after;
    }

    // Batches that stay queued whatever a worker could take.
    std::size_t keep_queued = 0;
    auto hand_out = [&](Driven& d) {
        while ((d.ready || d.handed_starting) && !d.unfit && d.batches.size() < kOutstandingBatches &&
               queue.size() > keep_queued && !interrupt::requested()) {
            Batch batch = queue.front();
            std::string task = collect_task(payloads, rootdir, files, batch, seal);
            // Before its word only what its input holds whole: nothing here waits for its start.
            if (!d.ready && !input_holds(workers[d.worker], task.size())) return;
            std::string error;
            if (!write_reading(workers[d.worker], task, d.pending, error)) {
                log::warn(kTarget, "a worker could not take files to collect", {{"error", error}});
                d.unfit = true;
                return;
            }
            queue.pop_front();
            if (d.batches.empty()) d.since = std::chrono::steady_clock::now();
            d.batches.push_back(batch);
        }
    };
    // Workers take their first files at once, while they start: each begins to import the moment it
    // is up, beside this process's first import, rather than once this process, busy with that
    // import, has read that it is ready. As many as half the cores hold beside this process: more
    // would slow that import down (cores are often pairs of hardware threads, or shared with other
    // machines), and the run is no faster than that import. A run that may keep its tests here
    // keeps at least half the files for this process to begin with: what it imports first tells how
    // long the workers may take (below).
    const std::size_t beside = std::max<std::size_t>(1, threads::free_cores() / 2) - 1;
    // Not in a run that collects its files itself from the start (a worker late at once).
    const bool hand_while_starting =
        alongside.here == CollectHere::Throughout || std::chrono::steady_clock::now() < late_at;
    keep_queued = alongside.here == CollectHere::Throughout ? (queue.size() + 1) / 2 : 0;
    for (std::size_t w = 0; hand_while_starting && w < std::min(beside, driven.size()); ++w) {
        driven[w].handed_starting = true;
        hand_out(driven[w]);
        driven[w].handed_starting = !driven[w].batches.empty();
    }
    keep_queued = 0;
    // What each import here took, in order: the first also imports what the tests share.
    std::vector<double> here_ms;
    auto collect_one_here = [&](std::size_t i) {
        answered[i] = true;
        done_here[i] = true;
        const auto began = std::chrono::steady_clock::now();
        collect_here(i);
        here_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        ++here;
    };
    auto collect_batch_here = [&](const Batch& batch) {
        for (std::size_t i = batch.first; i < batch.end && !interrupt::requested(); ++i) collect_one_here(i);
    };
    // What an import here typically takes, which the take-back below goes by: none before this
    // process has imported a file.
    auto typical_here_ms = [&]() -> std::optional<double> {
        if (here_ms.empty()) return std::nullopt;
        return here_ms.size() == 1 ? here_ms.front() : *median_ms({here_ms.begin() + 1, here_ms.end()});
    };
    auto brings_new_packages = [&](std::size_t i) {
        return alongside.brings_new_packages && alongside.brings_new_packages(i);
    };
    // What importing the files a worker has not answered would take here, by the typical import;
    // unknown (infinite) where one of them brings a package this process does not hold.
    auto here_would_take_ms = [&](const Driven& d, double typical) {
        double n = 0.0;
        for (const Batch& batch : d.batches)
            for (std::size_t i = batch.first; i < batch.end; ++i) {
                if (answered[i]) continue;
                if (brings_new_packages(i)) return std::numeric_limits<double>::infinity();
                n += 1.0;
            }
        return n * typical;
    };
    // The file a worker is importing: the first of its batches it has not answered.
    auto current_file = [&](const Driven& d) -> std::optional<std::size_t> {
        for (const Batch& batch : d.batches)
            for (std::size_t i = batch.first; i < batch.end; ++i)
                if (!answered[i]) return i;
        return std::nullopt;
    };
    // Since when this process has had nothing to collect but what the workers hold.
    // (g++ 12 takes an optional time point here for one read before it is set.)
    bool idle = false;
    std::chrono::steady_clock::time_point idle_since{};

    od::parser parser;
    char chunk[65536];
    // The stop signals are looked at between waits: their handler only runs when asked to while no
    // Python code runs here, and the run must not wait for imports it will not use.
    auto stopping = [] { return py::lock_held() ? interrupt::poll() : interrupt::requested(); };
    while (!stopping()) {
        // What the workers wrote: read below, or while a task was written to them.
        bool any_ready = false;
        for (auto& d : driven) {
            std::size_t start = 0;
            while (!d.unfit) {
                std::size_t nl = d.pending.find('\n', start);
                if (nl == std::string::npos) break;
                std::string_view line(d.pending.data() + start, nl - start);
                if (line.empty()) {
                    // The worker waits for its first task (or wakes a reader it does not have here).
                    start = nl + 1;
                    if (!d.ready) {
                        d.ready = true;
                        d.ready_at = std::chrono::steady_clock::now();
                        note_start_bound(workers[d.worker], d.ready_at, 0.0);
                        hand_out(d);
                    }
                    continue;
                }
                if (d.batches.empty()) break;
                start = nl + 1;
                const auto parse_start = std::chrono::steady_clock::now();
                auto verdict = take_line(parser, line, seal, files, d.batches.front(), answers, answered, d.answered,
                                         d.imported_ms);
                parse_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                  parse_start).count();
                switch (verdict) {
                case LineVerdict::Answer:
                    d.since = std::chrono::steady_clock::now();
                    note_start_bound(workers[d.worker], d.since, d.imported_ms);
                    break;
                case LineVerdict::Ignored:
                    break;
                case LineVerdict::BatchDone:
                    d.batches.pop_front();
                    hand_out(d);
                    break;
                case LineVerdict::OutOfTurn:
                    log::warn(kTarget, "a worker wrote out of turn while collecting; it is replaced");
                    d.unfit = true;
                    break;
                }
            }
            d.pending.erase(0, start);
            // Nothing may come before the worker's word or follow the end of its last batch: the
            // session's reader takes the output from here.
            if (d.batches.empty() && !d.pending.empty()) d.unfit = true;
            any_ready = any_ready || (d.ready && !d.unfit);
        }
        // A worker still starting is watched for its word while files are left; one that is busy,
        // for its answers.
        std::vector<pollfd> fds;
        std::vector<Driven*> owners;
        bool answers_due = false;
        for (auto& d : driven) {
            if (d.unfit || (d.batches.empty() && (d.ready || queue.empty()))) continue;
            answers_due = answers_due || !d.batches.empty();
            fds.push_back({workers[d.worker].output_fd(), POLLIN, 0});
            owners.push_back(&d);
        }
        if (!answers_due && queue.empty()) break;
        // A run that may keep its tests here does not wait on a worker far slower at its files than
        // this process would be: with nothing left to hand out, it takes them back and drops the
        // worker (a run on workers starts another if its plan wants it).
        double take_back_in_ms = kPollSliceMs;
        // What the workers wrote while this process was busy collecting is read first: a worker is
        // judged by the answers it has given, not by its answers still in the pipe.
        // (The wait below sets the events afresh.)
        auto output_waiting = [&fds] { return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0; };
        if (queue.empty() && alongside.here == CollectHere::Throughout && !output_waiting()) {
            if (auto typical = typical_here_ms()) {
                // How long a worker may take over its current file before this process, with nothing
                // left to collect, takes back what that worker holds.
                const double after_ms = std::max(kLeastTakeBackMs, kTakeBackFactor * *typical);
                const auto now = std::chrono::steady_clock::now();
                if (!idle) idle_since = now;
                idle = true;
                const double idle_ms = std::chrono::duration<double, std::milli>(now - idle_since).count();
                bool took = false;
                for (auto& d : driven) {
                    if (d.unfit || d.batches.empty()) continue;
                    auto busy_since = d.since;
                    double after_ms_here = after_ms;
                    if (auto current = current_file(d); current && brings_new_packages(*current)) {
                        after_ms_here = kNewPackagesMs + (d.answered.empty() ? here_ms.front() : 0.0);
                        if (d.ready) busy_since = std::max(busy_since, d.ready_at);
                    }
                    const double busy_ms = std::chrono::duration<double, std::milli>(now - busy_since).count();
                    // Only while it is still at its first file: one that has answered goes at a pace
                    // of its own, and what it answered is imported nowhere else once it is dropped.
                    const double here_would_ms = d.answered.empty() ? here_would_take_ms(d, *typical)
                                                                    : std::numeric_limits<double>::infinity();
                    if (busy_ms < after_ms_here && idle_ms < here_would_ms) {
                        take_back_in_ms = std::min({take_back_in_ms, after_ms_here - busy_ms, here_would_ms - idle_ms});
                        continue;
                    }
                    log::debug(kTarget, "files a slow worker held are collected here");
                    d.unfit = true;
                    // Stopped now, not with the others once collection ends: its imports would go on
                    // taking the machine from the ones here.
                    workers[d.worker].kill();
                    took = true;
                    for (const Batch& batch : d.batches)
                        for (std::size_t i = batch.first; i < batch.end && !stopping(); ++i)
                            if (!answered[i]) collect_one_here(i);
                    typical = typical_here_ms();
                }
                if (took) {
                    // Collecting what it held was no idling.
                    idle = false;
                    continue;
                }
            }
        }
        // With files still queued the calling process collects a batch itself after each look: until
        // a worker is ready (once they are late, when asked to wait for them), and throughout when
        // asked to.
        const auto now = std::chrono::steady_clock::now();
        // A worker handed files while it started and late to say it is ready gives them back to the
        // queue: a start that hangs holds nothing up. (A run that may keep its tests here takes them
        // back above, once its own first import has shown how long they may take.)
        if (alongside.here == CollectHere::WhileWorkersStart && now >= late_at) {
            std::vector<Batch> back;
            for (auto& d : driven) {
                if (d.ready || d.unfit || d.batches.empty()) continue;
                log::debug(kTarget, "a worker late to start gives back its files");
                d.unfit = true;
                workers[d.worker].kill();
                back.insert(back.end(), d.batches.begin(), d.batches.end());
                d.batches.clear();
            }
            // Ahead of the queue, in file order: they were the first files.
            std::sort(back.begin(), back.end(), [](const Batch& a, const Batch& b) { return a.first > b.first; });
            for (const Batch& batch : back) queue.push_front(batch);
        }
        const bool waiting_for_start = !any_ready && !fds.empty() && now < late_at;
        const bool collect_here_next =
            !queue.empty() && !waiting_for_start &&
            (!any_ready || fds.empty() || alongside.here == CollectHere::Throughout);
        int slice = static_cast<int>(std::clamp(std::ceil(take_back_in_ms), 1.0, static_cast<double>(kPollSliceMs)));
        if (waiting_for_start)
            slice = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(late_at - now).count(), 1, kPollSliceMs));
        int ready = fds.empty() ? 0 : ::poll(fds.data(), fds.size(), collect_here_next ? 0 : slice);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::warn(kTarget, "waiting for the workers' collection failed", {{"error", std::strerror(errno)}});
            break;
        }
        if (ready == 0 && collect_here_next) {
            // Until a worker is ready in file order, as a run without workers collects; then from
            // the end, the workers taking from the front.
            const bool from_end =
                any_ready || std::any_of(driven.begin(), driven.end(), [](const Driven& d) { return !d.batches.empty(); });
            Batch batch = from_end ? queue.back() : queue.front();
            if (from_end)
                queue.pop_back();
            else
                queue.pop_front();
            collect_batch_here(batch);
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Driven& d = *owners[i];
            ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!d.batches.empty()) log::warn(kTarget, "a worker ended while collecting; its files are collected here");
                d.unfit = true;
                continue;
            }
            d.pending.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Files a worker left, or did not answer before it was lost, are collected here.
    for (std::size_t i = 0; i < files.size() && !interrupt::requested(); ++i) {
        if (answers[i] || done_here[i]) continue;
        collect_here(i);
        ++here;
    }

    log::debug(kTarget, "collected in workers",
               {{"files", std::to_string(files.size())},
                {"here", std::to_string(here)},
                {"elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started).count())},
                {"parse_us", std::to_string(parse_us)}});
    // A worker still busy (the run is stopping) or one that misbehaved cannot serve the tests.
    for (std::size_t k = driven.size(); k-- > 0;) {
        if (driven[k].unfit || !driven[k].batches.empty()) {
            workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(driven[k].worker));
            continue;
        }
        for (const auto& [index, ms] : driven[k].answered) workers[driven[k].worker].add_collected(files[index], ms);
        // One that collected nothing said it waits all the same: its word was read here.
        if (driven[k].ready) workers[driven[k].worker].mark_waiting();
    }
    return answers;
}

}  // namespace vornale::execution
