#include "core/files/write_whole.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vornale::files {

namespace {

// Errno of the first failing write, 0 when all of `content` went out.
int write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::string& path, std::string_view content) {
    return write_whole_file(path, std::span<const std::string_view>(&content, 1));
}

std::expected<void, std::string> write_whole_file(const std::string& path, std::span<const std::string_view> pieces) {
    std::string tmp = fmt::format("{}.tmp{}", path, static_cast<long>(getpid()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    for (std::string_view piece : pieces) {
        if (int err = write_all(fd, piece)) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(std::string(std::strerror(err)));
        }
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    return {};
}

}  // namespace vornale::files
