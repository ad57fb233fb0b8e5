// What tells a file's content apart between runs without reading it: its size and its
// modification and status-change times to the nanosecond. Caches keyed by it (the module cache, the
// pre-scan cache) take the stamp before they read the file, so an edit after that point always
// gives the next run another stamp, never old results under the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornale::files {

struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t ctime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The file's stamp; none when its metadata cannot be read or a time lies before the epoch.
std::optional<FileStamp> file_stamp(const std::string& path);

// The clock the kernel stamps files with (the coarse real-time clock), in nanoseconds.
std::uint64_t stamp_clock_ns() noexcept;

// Whether `stamp`, taken before `clock_ns` was read, can tell every later edit apart: its times
// lie before that clock tick by at least their file system's timestamp resolution (judged from the
// times themselves: whole seconds on a file system that keeps no finer). A file changed within that
// step could change again in it with the same size and keep its stamp, so what was read of it must
// not be kept under the stamp. Every cache keyed by stamps decides with this one function.
bool stamp_settled(const FileStamp& stamp, std::uint64_t clock_ns) noexcept;

}  // namespace vornale::files
