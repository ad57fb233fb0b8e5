#include "core/threads/cores.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.hpp"

namespace vornale::threads {

std::size_t count_affinity_cores() noexcept {
    // The mask's size is not fixed: a machine with more CPUs than the default set holds needs a
    // larger one, so the set grows until the kernel accepts it.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (errno != EINVAL) break;
    }
    const unsigned machine = std::thread::hardware_concurrency();
    return machine > 0 ? machine : 1;
}

std::size_t usable_cores() noexcept {
    static const std::size_t cores = count_affinity_cores();
    return cores;
}

std::optional<std::size_t> parse_runnable(std::string_view text) noexcept {
    // "0.21 1.86 3.70 2/345 12345": three averages, then running/total.
    std::size_t field = 0;
    std::size_t at = 0;
    while (field < 3) {
        at = text.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        while (at < text.size() && text[at] == ' ') ++at;
        ++field;
    }
    std::size_t running = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, running);
    if (ec != std::errc{} || end == first || end == last || *end != '/') return std::nullopt;
    return running;
}

char parse_task_state(std::string_view stat) noexcept {
    // "pid (name) S ...": the name may hold spaces and parentheses, the state follows its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return '\0';
    return stat[close + 2];
}

std::size_t busy_of(std::size_t usable, std::size_t online, std::size_t others) noexcept {
    // One task beside the run is a machine at rest: a kernel thread at its work, the other commands
    // of a shell's pipeline starting with it.
    if (usable == 0 || others <= 1) return 0;
    const std::size_t busy = online > usable && online > 0 ? others * usable / online : others;
    return std::min(busy, usable);
}

namespace {

constexpr std::size_t kNoReading = static_cast<std::size_t>(-1);
// The least count of other runnable tasks read so far.
std::atomic<std::size_t> least_others{kNoReading};

// The text of a small file of the kernel's, read whole in one call into `buffer`: such files never
// block and never grow. Empty when it cannot be read.
template <std::size_t N>
std::string_view read_kernel_file(const char* path, char (&buffer)[N]) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n;
    do n = ::read(fd, buffer, N);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 ? std::string_view(buffer, static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::size_t> read_runnable() noexcept {
    char text[256];
    return parse_runnable(read_kernel_file("/proc/loadavg", text));
}

// How many of this process's own threads are running or runnable now: the machine-wide count holds
// them too (the reading thread, pool threads still setting up their interpreters).
std::size_t own_runnable() noexcept {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 1;
    std::size_t running = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string path = "/proc/self/task/";
        path += entry->d_name;
        path += "/stat";
        char text[512];
        if (parse_task_state(read_kernel_file(path.c_str(), text)) == 'R') ++running;
    }
    ::closedir(tasks);
    return std::max<std::size_t>(1, running);
}

std::optional<std::size_t> busy_from_environment() noexcept {
    const char* set = std::getenv("VORNALE_BUSY_CORES");
    if (!set || !*set) return std::nullopt;
    std::size_t busy = 0;
    const char* last = set + std::char_traits<char>::length(set);
    auto [end, ec] = std::from_chars(set, last, busy);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return busy;
}

std::size_t settle_free_cores() noexcept {
    const std::size_t usable = usable_cores();
    std::size_t busy = 0;
    if (const auto set = busy_from_environment()) {
        busy = std::min(*set, usable);
    } else {
        // Read as the run set up: later, the run's own threads at work crowd the machine's count.
        if (least_others.load() == kNoReading) note_load();
        const std::size_t others = least_others.load();
        if (others != kNoReading) {
            const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
            busy = busy_of(usable, online > 0 ? static_cast<std::size_t>(online) : usable, others);
        }
    }
    return std::max<std::size_t>(1, usable - std::min(busy, usable));
}

}  // namespace

void note_load() noexcept {
    // This process's threads are counted before and after the machine's count, and the more of the
    // two taken out of it: a pool thread may wake or settle in between.
    const std::size_t own_before = own_runnable();
    const auto runnable = read_runnable();
    if (!runnable) return;
    const std::size_t own = std::max(own_before, own_runnable());
    const std::size_t others = *runnable > own ? *runnable - own : 0;
    log::debug("_vornale::threads", "load read",
               {{"runnable", std::to_string(*runnable)}, {"own", std::to_string(own)}, {"others", std::to_string(others)}});
    std::size_t least = least_others.load();
    while (others < least && !least_others.compare_exchange_weak(least, others)) {
    }
}

std::size_t free_cores() noexcept {
    static const std::size_t cores = settle_free_cores();
    return cores;
}

}  // namespace vornale::threads
