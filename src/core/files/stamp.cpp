#include "core/files/stamp.hpp"

#include <sys/stat.h>
#include <time.h>

namespace vornale::files {

namespace {

std::optional<std::uint64_t> nanoseconds(const struct timespec& t) {
    if (t.tv_sec < 0 || t.tv_nsec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

// The coarsest step a file system may have cut `t` to, judged from the time itself: a time that is
// a whole number of 10^k nanoseconds may come from one that keeps no finer (whole seconds: ext4
// with small inodes, some network mounts), and whole seconds may be FAT's two. A fine time that
// happens to end in zeros only waits a little longer before it is trusted.
std::uint64_t resolution_ns(std::uint64_t t) noexcept {
    constexpr std::uint64_t kSecond = 1'000'000'000ULL;
    std::uint64_t step = 1;
    while (step < kSecond && t % (step * 10) == 0) step *= 10;
    return step == kSecond ? 2 * kSecond : step;
}

// Whether every edit from `clock_ns` on gives `t` another value: the clock lies past the step that
// `t` was cut to.
bool past_step(std::uint64_t t, std::uint64_t clock_ns) noexcept {
    std::uint64_t step = resolution_ns(t);
    return t < clock_ns && clock_ns - t >= step;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return std::nullopt;
    auto mtime = nanoseconds(st.st_mtim);
    auto ctime = nanoseconds(st.st_ctim);
    if (!mtime || !ctime) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_size), *mtime, *ctime};
}

std::uint64_t stamp_clock_ns() noexcept {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return 0;
    return nanoseconds(now).value_or(0);
}

bool stamp_settled(const FileStamp& stamp, std::uint64_t clock_ns) noexcept {
    return past_step(stamp.mtime_ns, clock_ns) && past_step(stamp.ctime_ns, clock_ns);
}

}  // namespace vornale::files
