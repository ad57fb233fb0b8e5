#include "core/files/stamp.hpp"

#include <sys/stat.h>
#include <time.h>

namespace vornale::files {

namespace {

std::optional<std::uint64_t> nanoseconds(const struct timespec& t) {
    if (t.tv_sec < 0 || t.tv_nsec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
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
    return stamp.mtime_ns < clock_ns && stamp.ctime_ns < clock_ns;
}

}  // namespace vornale::files
