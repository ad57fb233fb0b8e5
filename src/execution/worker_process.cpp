#include "execution/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/text/utf8.hpp"

extern char** environ;

namespace vornale::execution {

namespace {

constexpr std::string_view kTarget = "_vornale::worker_session";

// Killed workers whose owners went before they were gone (`reap_killed_workers`).
std::mutex killed_mutex;
std::vector<pid_t> killed_unreaped;

// Waits for the child's exit and reaps it; errors are ignored.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// How long the reader lets lines wait in the results area when the worker does not wake it: the
// worker wakes it at the end of each task and before it waits for the run, so this only bounds how
// late a running group's answers show.
constexpr int kRingPollMs = 10;

void read_lines(int fd, Sender<std::string> sender, std::shared_ptr<ResultRing> ring) {
    try {
        std::vector<std::string> batch;
        auto flush = [&]() -> bool {
            if (batch.empty()) return true;
            for (auto& line : batch) line = decode_worker_line(std::move(line));
            return sender.send_all(batch);
        };
        // Lines in the results area were written before anything the pipe holds now: they go first.
        auto take_ring = [&]() {
            if (!ring) return;
            auto taken = ring->take(batch);
            if (!taken) {
                log::error(kTarget, "worker results area damaged — abandoning this worker's output",
                           {{"error", taken.error()}});
                batch.push_back(std::string(kRingDamaged) + taken.error());
                ring.reset();
            }
        };
        // Only the first kMaxLineBytes of a line are kept, however long the worker's line is.
        std::string line;
        line.reserve(256);
        std::size_t line_len = 0;
        auto deliver = [&]() {
            if (line_len > kMaxLineBytes) {
                std::string len = std::to_string(line_len);
                log::warn(kTarget, "Worker stdout line exceeds 10485760 bytes — truncating", {{"len", len}});
            }
            // A bare newline is the worker waking the reader.
            if (!(ring && line == "\n")) batch.push_back(std::move(line));
            line = std::string();
            line_len = 0;
        };
        char chunk[8192];
        while (true) {
            if (ring) {
                pollfd p{fd, POLLIN, 0};
                int ready = ::poll(&p, 1, kRingPollMs);
                if (ready == 0) {
                    take_ring();
                    if (!flush()) break;
                    continue;
                }
                if (ready < 0 && errno == EINTR) continue;
            }
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                log::error(kTarget, "worker stdout read failed — abandoning this worker's output",
                           {{"error", std::strerror(errno)}});
                take_ring();
                flush();
                break;
            }
            take_ring();
            if (n == 0) {
                if (line_len > 0) deliver();
                flush();
                break;
            }
            std::string_view data(chunk, static_cast<std::size_t>(n));
            while (!data.empty()) {
                std::size_t nl = data.find('\n');
                std::size_t seg = nl == std::string_view::npos ? data.size() : nl + 1;
                if (line.size() < kMaxLineBytes) line.append(data.substr(0, std::min(seg, kMaxLineBytes - line.size())));
                line_len += seg;
                data.remove_prefix(seg);
                if (nl != std::string_view::npos) deliver();
            }
            if (!flush()) break;
        }
    } catch (...) {
        // The session sees the channel close, as for a lost worker.
    }
    ::close(fd);
}

}  // namespace

std::string decode_worker_line(std::string bytes) {
    auto bad = text::first_invalid(bytes);
    if (!bad) return bytes;
    std::string at = "invalid utf-8 sequence from index " + std::to_string(*bad);
    log::warn(kTarget, "invalid UTF-8 on worker stdout — replacing the undecodable bytes", {{"error", at}});
    return text::lossy(bytes);
}

WorkerProcess::WorkerProcess(WorkerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      ring_(std::move(o.ring_)),
      lines_(std::move(o.lines_)),
      reaped_(std::exchange(o.reaped_, true)),
      killed_(o.killed_),
      collected_(std::move(o.collected_)),
      said_waiting_(o.said_waiting_),
      started_at_(o.started_at_),
      started_within_ms_(o.started_within_ms_) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& o) noexcept {
    if (this != &o) {
        this->~WorkerProcess();
        new (this) WorkerProcess(std::move(o));
    }
    return *this;
}

WorkerProcess::~WorkerProcess() {
    close_stdin();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
    ring_.reset();
    lines_.reset();
    if (pid_ > 0 && !reaped_) {
        if (killed_ && !try_wait()) {
            const std::lock_guard lock(killed_mutex);
            killed_unreaped.push_back(pid_);
            reaped_ = true;
            return;
        }
        kill();
        wait();
    }
}

void reap_killed_workers() {
    std::vector<pid_t> pids;
    {
        const std::lock_guard lock(killed_mutex);
        pids.swap(killed_unreaped);
    }
    for (pid_t pid : pids) reap(pid);
}

bool WorkerProcess::write_all(std::string_view data, std::string& error) {
    if (stdin_fd_ < 0) {
        error = "worker stdin is already closed";
        return false;
    }
    while (!data.empty()) {
        ssize_t n = ::write(stdin_fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void WorkerProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

void WorkerProcess::kill() {
    if (pid_ <= 0 || reaped_) return;
    // Code under test may have made the worker lead a process group of its own (a daemon's
    // set-up does): what it started there goes with it. The group's number stays the worker's
    // until it is reaped, so no other group can be hit; the run's own group is never one.
    const pid_t group = ::getpgid(pid_);
    if (group == pid_ && group != ::getpgrp()) ::kill(-group, SIGKILL);
    ::kill(pid_, SIGKILL);
    killed_ = true;
}

int worker_stop_signal() { return SIGUSR2; }

void WorkerProcess::request_stop() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, worker_stop_signal());
}

void WorkerProcess::interrupt_test() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

void WorkerProcess::wait() {
    if (pid_ <= 0 || reaped_) return;
    reap(pid_);
    reaped_ = true;
}

bool WorkerProcess::try_wait() {
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) return false;
    // Reaped, or no longer our child: either way its pid must never be signalled again.
    reaped_ = true;
    return true;
}

std::optional<bool> WorkerProcess::wait_exit_until(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0 || reaped_) return true;
    // A descriptor that becomes readable when the process exits: the wait ends at the exit itself.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return std::nullopt;
    bool exited = false;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int slice = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count() + 1, 60'000));
        int r = ::poll(&p, 1, slice);
        if (r > 0) {
            exited = true;
            break;
        }
        if (r < 0 && errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    if (!exited) return try_wait();
    wait();
    return true;
}

bool WorkerProcess::waits_for_work() const {
    if (!collected_.empty() || said_waiting_) return true;
    if (stdout_fd_ < 0) return false;
    pollfd fd{stdout_fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&fd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A worker that is gone closes its end too (POLLHUP), with nothing to read: it waits for nothing.
    return ready > 0 && (fd.revents & POLLIN) != 0;
}

bool WorkerProcess::start_reading() {
    if (stdout_fd_ < 0) return true;
    auto [sender, receiver] = make_channel<std::string>(kLineChannelCapacity);
    try {
        std::thread(read_lines, stdout_fd_, std::move(sender), ring_).detach();
    } catch (const std::exception& e) {
        log::error(kTarget, std::string("failed to spawn worker: ") + e.what());
        return false;  // the worker is killed and reaped with its handle
    }
    stdout_fd_ = -1;
    ring_.reset();
    lines_ = std::move(receiver);
    return true;
}

const std::vector<std::string>& worker_module_args() {
    static const std::vector<std::string> args{"-m", "vornale._bridge.worker"};
    return args;
}

std::optional<WorkerProcess> setup_worker_process(const std::string& program) {
    return setup_worker_process(program, worker_module_args());
}

std::optional<WorkerProcess> setup_worker_process(const std::string& program, const std::vector<std::string>& args) {
    auto worker = start_worker_process(program, args);
    if (worker && !worker->start_reading()) return std::nullopt;
    return worker;
}

namespace {

// What the child does between vfork and exec: only system calls, on memory it shares with the
// suspended parent thread. `ends`: the descriptors it gets as 0, 1 and kResultRingFd (-1 for none).
// Answers only on failure, with the errno of the call that failed.
int become_worker(const std::array<int, 3>& ends, const sigset_t& mask, pid_t run, const char* path, char* const* argv) {
    // Every source is first copied above the numbers it goes to, so that no copy lands on a source
    // still to be copied (a run started with a standard descriptor closed has pipes down there).
    std::array<int, 3> high{-1, -1, -1};
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (ends[i] < 0) continue;
        high[i] = ::fcntl(ends[i], F_DUPFD, kResultRingFd + 1);
        if (high[i] < 0) return errno;
    }
    constexpr std::array<int, 3> kTargets{0, 1, kResultRingFd};
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (high[i] < 0) continue;
        if (::dup2(high[i], kTargets[i]) < 0) return errno;
        ::close(high[i]);
    }
    // The signals a test must find at their defaults, whatever the run set for itself.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signum : {SIGPIPE, worker_stop_signal()}) ::sigaction(signum, &plain, nullptr);
    // Killed with the run, however the run ends and whatever a test does to the worker's own
    // signals: SIGKILL can be neither caught, ignored nor blocked. The run may already be gone.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    if (::getppid() != run) return ESRCH;
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execve(path, argv, environ);
    return errno;
}

}  // namespace

bool keep_parent_death_signal(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return true;  // nothing to mend it with: the watch is left
    return ::getppid() == parent;
}

std::optional<WorkerProcess> start_worker_process(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec, so that workers started at the same time never hold each other's pipes open.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        log::error(kTarget, std::string("failed to spawn worker: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        log::error(kTarget, std::string("failed to spawn worker: ") + std::strerror(errno));
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    auto ring = ResultRing::create();
    // The stop signal stays blocked (pending) until the worker has installed its handler: one
    // sent while the interpreter starts must not end it. A program that never unblocks it just
    // runs its task to the end. So do the signals that stop a run (a Ctrl-C at the terminal reaches
    // the workers too): a worker that is still starting then runs no test, rather than dying and
    // having its first test taken for interrupted.
    sigset_t mask;
    sigemptyset(&mask);
    for (int signum : {worker_stop_signal(), SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, signum);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::array<int, 3> ends{in[0], out[1], ring ? ring->fd() : -1};
    const pid_t run = ::getpid();
    // No handler of the run may run in the child, which shares the run's memory until it execs:
    // every signal waits until the child has its own mask, or, for this thread, until the spawn is done.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // The child's failure, written by the child into memory it shares with this thread.
    volatile int failure = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) {
        failure = become_worker(ends, mask, run, program.c_str(), argv.data());
        ::_exit(127);
    }
    const int spawn_error = pid < 0 ? errno : failure;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(in[0]);
    ::close(out[1]);
    if (ring) ring->close_fd();
    if (pid < 0 || spawn_error != 0) {
        log::error(kTarget, std::string("failed to spawn worker: ") + std::strerror(spawn_error));
        if (pid > 0) reap(pid);
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    return WorkerProcess(pid, in[1], out[0], std::move(ring));
}

}  // namespace vornale::execution
