#include "core/files/read_regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/threads/pieces.hpp"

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

namespace {

// Reads `size` bytes at `offset` into `data`: the count read, short when the file ended first;
// none on a read error.
std::optional<std::size_t> read_at(int fd, char* data, std::size_t size, std::size_t offset) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
    return got;
}

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

std::expected<std::string, ReadError> read_open(int fd, std::size_t expected, std::size_t cap, std::size_t spread_from,
                                               std::size_t spare);

}  // namespace

std::expected<std::string, ReadError> read_regular_file(const std::string& path, std::size_t cap) {
    return read_regular_file_spread(path, SIZE_MAX, cap, 0);
}

std::expected<std::string, ReadError> read_regular_file_spread(const std::string& path, std::size_t spread_from,
                                                               std::size_t cap, std::size_t spare) {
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
    auto text = read_open(fd, static_cast<std::size_t>(st.st_size), cap, spread_from, spare);
    if (text && spare > 0) {
        // Within the room reserved as the file was found; a file that grew meanwhile gets more.
        const std::size_t size = text->size();
        text->append(spare, '\0');
        text->resize(size);
    }
    return text;
}

namespace {

std::expected<std::string, ReadError> read_open(int fd, std::size_t expected, std::size_t cap, std::size_t spread_from,
                                               std::size_t spare) {
    // Straight into the text, as large as the file was a moment ago: no second copy of a large file.
    std::string text;
    if (spare > 0) text.reserve(expected + spare);
    bool failed = false;
    bool ended = false;
    text.resize_and_overwrite(expected, [&](char* data, std::size_t size) {
        // One piece on the calling thread unless the file is large enough to spread.
        const std::size_t pieces = size >= spread_from ? threads::piece_count(size, kPieceBytes, 8) : 1;
        std::vector<std::optional<std::size_t>> got(pieces);
        const std::size_t step = (size + pieces - 1) / pieces;
        threads::run_pieces(pieces, [&](std::size_t k) {
            const std::size_t begin = std::min(size, k * step);
            got[k] = read_at(fd, data + begin, std::min(size, begin + step) - begin, begin);
        });
        // Whole pieces up to the first short one: the file shrank meanwhile, and what follows it
        // was read from a file that no longer holds it.
        std::size_t total = 0;
        for (std::size_t k = 0; k < pieces; ++k) {
            if (!got[k]) {
                failed = true;
                return std::size_t{0};
            }
            const std::size_t begin = std::min(size, k * step);
            total = begin + *got[k];
            if (total < std::min(size, begin + step)) {
                ended = true;
                break;
            }
        }
        return total;
    });
    if (failed) return std::unexpected(ReadError::Failed);
    if (ended) return text;
    // It may have grown meanwhile: the rest, as far as the cap allows (the pieces left the offset be).
    if (::lseek(fd, static_cast<off_t>(text.size()), SEEK_SET) < 0) return std::unexpected(ReadError::Failed);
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

}  // namespace

}  // namespace vornale::files
