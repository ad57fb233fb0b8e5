#include "core/files/read_regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vornale::files {

const char* describe(ReadError error) noexcept {
    switch (error) {
        case ReadError::Unavailable: return "cannot be opened";
        case ReadError::NotRegular: return "is not a regular file";
        case ReadError::TooLarge: return "is larger than 256 MiB";
        case ReadError::Failed: return "could not be read";
    }
    return "could not be read";
}

std::expected<std::string, ReadError> read_regular_file(const std::string& path, std::size_t cap) {
    if (path.find('\0') != std::string::npos) return std::unexpected(ReadError::Unavailable);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(ReadError::Unavailable);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(ReadError::Unavailable);
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError::NotRegular);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(ReadError::TooLarge);
    // Straight into the text, as large as the file was a moment ago: no second copy of a large file.
    std::string text;
    bool failed = false;
    bool ended = false;
    text.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* data, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd, data + got, size - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0) {
                ended = true;  // it shrank meanwhile
                break;
            } else if (errno != EINTR) {
                failed = true;
                break;
            }
        }
        return got;
    });
    if (failed) return std::unexpected(ReadError::Failed);
    if (ended) return text;
    // It may have grown meanwhile: the rest, as far as the cap allows.
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (text.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(ReadError::TooLarge);
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            return std::unexpected(ReadError::Failed);
        }
    }
}

}  // namespace vornale::files
