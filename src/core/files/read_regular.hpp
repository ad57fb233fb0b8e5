// Reading a whole file that the user's tree supplies (configuration, caches, ignore files, sources)
// without ever blocking or exhausting memory: only regular files are read, and only up to a cap.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace vornale::files {

// Far above any real configuration, cache or source file; an "endless" file stops here.
inline constexpr std::size_t kMaxReadBytes = std::size_t{256} << 20;

enum class ReadError {
    Unavailable,  // cannot be opened or examined (missing, no permission, a NUL in the path)
    NotRegular,   // a FIFO, device, socket or directory: reading could block or never end
    TooLarge,     // more than the cap
    Failed,       // a read error part-way
};

// What went wrong, as a short phrase for messages ("is not a regular file").
const char* describe(ReadError error) noexcept;

// The file's whole content. The open never blocks (a FIFO is refused, not waited on), and a file
// that grows past `cap` while it is read is refused too.
std::expected<std::string, ReadError> read_regular_file(const std::string& path, std::size_t cap = kMaxReadBytes);

// The same, a file of at least `spread_from` bytes read in pieces side by side, one thread each (all
// of them done before the answer): for a large cache on the way of a run, whose first touch of each
// page of the text costs more than the copy. The text is allocated with room for `spare` more bytes
// past its end, zeroed (a parser that reads ahead of the end takes it as it is, with no copy).
std::expected<std::string, ReadError> read_regular_file_spread(const std::string& path, std::size_t spread_from,
                                                               std::size_t cap = kMaxReadBytes, std::size_t spare = 0);

}  // namespace vornale::files
