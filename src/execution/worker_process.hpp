// One worker interpreter: a child process with piped standard input and output, and a detached
// reader thread that turns its output into lines on a bounded channel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "execution/channel.hpp"
#include "execution/result_ring.hpp"

namespace vornale::execution {

inline constexpr std::size_t kLineChannelCapacity = 1024;
inline constexpr std::size_t kMaxLineBytes = 10485760;
// What the reader sends in place of a line when the worker's results area is damaged, followed by
// what is wrong. No line read from a pipe begins with a newline.
inline constexpr std::string_view kRingDamaged = "\nresults area damaged: ";
// The signal the worker module takes as "start no further test".
int worker_stop_signal();

// The test files a worker imported to collect them for the run, and what importing and collecting
// each took it.
using CollectedFiles = std::unordered_map<std::string, double>;

class WorkerProcess {
public:
    WorkerProcess() = default;
    // A worker whose standard output nobody reads yet (`start_reading`).
    WorkerProcess(pid_t pid, int stdin_fd, int stdout_fd, std::shared_ptr<ResultRing> ring = nullptr)
        : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), ring_(std::move(ring)),
          started_at_(std::chrono::steady_clock::now()) {}
    WorkerProcess(WorkerProcess&& o) noexcept;
    WorkerProcess& operator=(WorkerProcess&& o) noexcept;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    // A worker still running when its owner goes is killed and reaped: none outlives the run. One
    // killed already and still dying is left to `reap_killed_workers`.
    ~WorkerProcess();

    // Writes all of `data` to the worker's standard input; false with errno set on failure.
    bool write_all(std::string_view data, std::string& error);
    void close_stdin();
    // Kills the worker, and the process group it leads if code under test made it lead one.
    void kill();
    // Asks the worker to start no further test (it finishes the one running).
    void request_stop();
    // Interrupts the test the worker runs, as a Ctrl-C at the terminal would (the runner itself was
    // told to stop by a signal that reached it alone).
    void interrupt_test();
    // Waits for the exit (no time-out); errors are ignored.
    void wait();
    // Reaps the worker when it has exited; true once it is gone.
    bool try_wait();
    // Waits for the worker's exit until the deadline and reaps it: true when it exited, false
    // when the deadline passed first; nothing when the system cannot wait on this process.
    std::optional<bool> wait_exit_until(std::chrono::steady_clock::time_point deadline);
    // Starts the reader thread on the worker's standard output, once; false (logged) when the
    // thread cannot be created. Until then the run holds no thread for the worker, so code that
    // runs in the calling process meanwhile (collection, in-process tests) sees it single-threaded.
    bool start_reading();
    Receiver<std::string>& lines() { return lines_; }
    pid_t pid() const { return pid_; }
    // The worker's standard output while no reader thread owns it (-1 after `start_reading`).
    int output_fd() const { return stdout_fd_; }
    // The worker's standard input (-1 once closed).
    int input_fd() const { return stdin_fd_; }
    // The test files this worker collected: their tests cost it no second import, and the calling
    // process would pay much of what each took it again to run them itself.
    const CollectedFiles& collected() const { return collected_; }
    void add_collected(std::string path, double ms = 0.0) { collected_.emplace(std::move(path), ms); }
    // Its word that it waits for work was read already (by the collection that drove it).
    void mark_waiting() { said_waiting_ = true; }
    bool has_stdin() const { return stdin_fd_ >= 0; }
    // When the process was started.
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }
    // How long its start took at most, as what it wrote shows (the least of the bounds noted).
    void note_started_within(double ms) {
        if (std::isfinite(ms) && ms >= 0.0 && !(started_within_ms_ && *started_within_ms_ <= ms)) started_within_ms_ = ms;
    }
    std::optional<double> started_within_ms() const { return started_within_ms_; }
    // Whether the worker is waiting for work, its interpreter up: it collected files for the run, its
    // word that it waits was read (`mark_waiting`), or it has written to a standard output nobody
    // reads yet (before a task, only that word). Looked at without reading, so the session that
    // takes the worker still finds the word.
    bool waits_for_work() const;

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;  // until a reader thread owns it
    std::shared_ptr<ResultRing> ring_;  // likewise
    Receiver<std::string> lines_;
    bool reaped_ = false;
    bool killed_ = false;
    CollectedFiles collected_;
    bool said_waiting_ = false;
    std::chrono::steady_clock::time_point started_at_{};
    std::optional<double> started_within_ms_;
};

// Starts `program` with `args` (by default the worker module) and its reader thread; nothing when
// it cannot start.
std::optional<WorkerProcess> setup_worker_process(const std::string& program);
std::optional<WorkerProcess> setup_worker_process(const std::string& program, const std::vector<std::string>& args);
// The same without the reader thread (`WorkerProcess::start_reading`). The worker is killed when the
// thread that starts it ends (SIGKILL, its parent-death signal, which nothing in it can take away):
// start it from a thread that outlives it, and it never outlives the run.
std::optional<WorkerProcess> start_worker_process(const std::string& program, const std::vector<std::string>& args);
// Reaps the workers that were killed and still dying when their owners went. The run calls it as it
// ends, when they are long gone: a killed worker takes tens of milliseconds to die (its memory is
// given back), which nothing else waits for.
void reap_killed_workers();
// The arguments that run the worker module.
const std::vector<std::string>& worker_module_args();

// The worker's own side (called in the worker, between tests): sets the parent-death signal it was
// started with again, which code under test may have cleared (prctl, or a change of user or group
// ids, clears it). False when `parent`, the run, is gone already: no signal comes for that any more.
bool keep_parent_death_signal(pid_t parent);

// Invalid UTF-8 replaced by U+FFFD, with a warning.
std::string decode_worker_line(std::string bytes);

}  // namespace vornale::execution
