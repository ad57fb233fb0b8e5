#include "core/files/write_whole.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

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

std::string system_text(int err) { return std::string(std::strerror(err)); }

// Letters nobody can guess ahead of the write: from the kernel's random source, or (when that is
// unavailable) from the clock and a counter, which still differ from one try to the next. Allocates
// nothing, for `write_whole_file_forked`.
constexpr std::size_t kRandomLetters = 10;

void random_letters(char* out) noexcept {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        bits = now * 0x9E3779B97F4A7C15ULL ^ counter.fetch_add(1, std::memory_order_relaxed);
    }
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < kRandomLetters; ++i) {
        out[i] = kLetters[bits % kLetters.size()];
        bits /= kLetters.size();
    }
}

std::string random_letters() {
    std::string out(kRandomLetters, '\0');
    random_letters(out.data());
    return out;
}

// The folder a path's last component is in, as a prefix to join a name onto ("" for a bare name).
std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

// A new temporary file beside `path`, made where nothing stood: O_EXCL refuses any entry at the
// name, a link included, so the file is always our own. It ends in ".tmp{pid}", the name a later
// run sweeps when this one is killed before the rename.
struct Temporary {
    int fd = -1;
    std::string path;
};

std::expected<Temporary, int> make_temporary(const std::string& path) {
    const long pid = static_cast<long>(::getpid());
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::string tmp = fmt::format("{}.{}.tmp{}", path, random_letters(), pid);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return Temporary{fd, std::move(tmp)};
        if (errno != EEXIST && errno != EINTR) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// `mode` (a file's read, write and execute bits) is given to the new file when set: a report
// written over a file keeps that file's permissions, never its set-id bits.
std::expected<void, std::string> write_whole(const std::string& path, std::span<const std::string_view> pieces,
                                             std::optional<mode_t> mode) {
    auto made = make_temporary(path);
    if (!made) return std::unexpected(system_text(made.error()));
    auto [fd, tmp] = std::move(*made);
    auto fail = [&](int err) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(system_text(err));
    };
    if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
    for (std::string_view piece : pieces)
        if (int err = write_all(fd, piece)) return fail(err);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

// Where a write to a path the user named goes.
struct Through {
    std::string path;              // the link's final target, or the path itself
    bool direct = false;           // opened and written in place (a FIFO, a device, a descriptor link)
    std::optional<mode_t> mode;    // the permissions of the regular file there now
    bool descriptor = false;       // a link of /proc naming an open file, only to be opened through
};

// A link in a folder of /proc (/dev/stdout leads to /proc/self/fd/1) names an open file, not a
// path: its text (a pipe's "pipe:[123]") cannot be followed by name, only opened.
bool in_proc(const std::string& link) {
    std::string folder = folder_of(link);
    struct statfs fs {};
    return ::statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The kernel's rule for a shell's `>` under `fs.protected_symlinks` and `fs.protected_fifos`, kept
// whatever this machine sets: in a sticky folder anyone may write (/tmp), a link is followed and a
// FIFO opened only when it is the user's own or the folder's owner's. Another user could otherwise
// plant one there, at a name the user is about to write, and have a report replace a file of the
// user's or go to whoever reads the FIFO. `folder` is where `at` stands, its links followed.
std::string planted_problem(const std::string& at, const std::string& folder, const struct stat& st) {
    struct stat dir {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return {};
    if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) return {};
    if (st.st_uid == ::geteuid() || st.st_uid == dir.st_uid) return {};
    return fmt::format("{} is a {} of another user in a folder anyone may write; it is not {}", at,
                       S_ISLNK(st.st_mode) ? "link" : "FIFO", S_ISLNK(st.st_mode) ? "followed" : "opened");
}

// The system's own bound on links in one lookup.
constexpr int kMaxLinks = 40;

// `folder` with every link in it followed, each under the rule above, and (with `make`) each folder
// that is missing made: a report may name a folder that does not exist yet. The answer ends in '/'
// ("" for the current directory). `hops` counts the links followed so far.
std::expected<std::string, std::string> checked_folder(const std::string& folder, bool make, int& hops) {
    std::vector<std::string> parts;  // still to walk, the next last
    auto push_parts = [&](std::string_view text) {
        std::vector<std::string> found;
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t slash = text.find('/', at);
            if (slash == std::string_view::npos) slash = text.size();
            if (slash > at) found.emplace_back(text.substr(at, slash - at));
            at = slash + 1;
        }
        parts.insert(parts.end(), found.rbegin(), found.rend());
    };
    push_parts(folder);
    std::string here = folder.starts_with('/') ? "/" : "";
    while (!parts.empty()) {
        std::string part = std::move(parts.back());
        parts.pop_back();
        if (part == ".") continue;
        std::string next = here + part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT || !make) return std::unexpected(fmt::format("{}: {}", next, system_text(errno)));
            if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(fmt::format("cannot make the folder {}: {}", next, system_text(errno)));
            parts.push_back(std::move(part));  // looked at again: made now, or by someone else meanwhile
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinks) return std::unexpected(system_text(ELOOP));
            if (std::string planted = planted_problem(next, here, st); !planted.empty())
                return std::unexpected(std::move(planted));
            std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
            ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
            if (n < 0) return std::unexpected(fmt::format("{}: {}", next, system_text(errno)));
            text.resize(static_cast<std::size_t>(n));
            if (text.starts_with('/')) here.assign(1, '/');  // not `= "/"`: g++ 12 -O3 reads that copy as overlapping
            push_parts(text);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", next));
        // `here` has no link left in it, so ".." after it is its parent as written.
        here = next + "/";
    }
    return here;
}

std::expected<Through, std::string> follow(const std::string& path, bool make_folders) {
    std::string at = path;
    int hops = 0;
    for (;;) {
        auto folder = checked_folder(folder_of(at), make_folders, hops);
        if (!folder) return std::unexpected(std::move(folder.error()));
        std::string name = at.substr(folder_of(at).size());
        at = *folder + name;
        if (name.empty()) return std::unexpected(std::string("it is a directory"));
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return Through{at, false, std::nullopt};
            return std::unexpected(at == path ? system_text(errno) : fmt::format("{}: {}", at, system_text(errno)));
        }
        if (S_ISLNK(st.st_mode)) {
            if (in_proc(at)) return Through{at, true, std::nullopt, true};
            if (++hops > kMaxLinks) return std::unexpected(system_text(ELOOP));
            if (std::string planted = planted_problem(at, *folder, st); !planted.empty())
                return std::unexpected(std::move(planted));
            std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
            ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
            if (n < 0) return std::unexpected(fmt::format("{}: {}", at, system_text(errno)));
            text.resize(static_cast<std::size_t>(n));
            at = text.starts_with('/') ? text : *folder + text;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            return std::unexpected(at == path ? std::string("it is a directory")
                                              : fmt::format("it links to {}, a directory", at));
        if (S_ISREG(st.st_mode)) return Through{at, false, st.st_mode & 0777};
        if (S_ISFIFO(st.st_mode)) {
            if (std::string planted = planted_problem(at, *folder, st); !planted.empty())
                return std::unexpected(std::move(planted));
        }
        return Through{at, true, std::nullopt};
    }
}

// Opened as a shell's `>` opens it: for a FIFO the open waits until a reader comes. A signal that
// arrives meanwhile (Python's handlers interrupt system calls) ends the wait, so a stop request
// is never held up by a FIFO nobody reads.
std::expected<void, std::string> write_direct(const std::string& path, std::string_view content, bool descriptor) {
    // What was looked at is what is opened: a link put there since is not followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (descriptor ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == EINTR) return std::unexpected(std::string("interrupted while waiting for a reader"));
        return std::unexpected(system_text(errno));
    }
    struct stat st {};
    // A descriptor link may lead to a regular file: it is rewritten from its start, as `>` would.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(system_text(err));
    }
    int err = write_all(fd, content);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return std::unexpected(system_text(err));
    return {};
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::string& path, std::string_view content) {
    return write_whole_file(path, std::span<const std::string_view>(&content, 1));
}

std::expected<void, std::string> write_whole_file(const std::string& path, std::span<const std::string_view> pieces) {
    return write_whole(path, pieces, std::nullopt);
}

bool write_whole_file_forked(const std::string& path, std::string_view content, std::span<char> scratch) noexcept {
    // "{path}.{letters}.tmp{pid}", as `make_temporary` names it, so that a later run sweeps it as
    // any other when this process is killed before the rename.
    constexpr std::size_t kPidDigits = 20;
    static_assert(kForkedScratch >= 1 + kRandomLetters + 4 + kPidDigits + 1);
    if (scratch.size() < path.size() + kForkedScratch) return false;
    char* name = scratch.data();
    std::memcpy(name, path.data(), path.size());
    char* at = name + path.size();
    *at++ = '.';
    char* letters = at;
    at += kRandomLetters;
    std::memcpy(at, ".tmp", 4);
    at += 4;
    char digits[kPidDigits];
    std::size_t count = 0;
    for (auto pid = static_cast<std::uint64_t>(::getpid()); count == 0 || pid != 0; pid /= 10)
        digits[count++] = static_cast<char>('0' + pid % 10);
    while (count > 0) *at++ = digits[--count];
    *at = '\0';
    int fd = -1;
    for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
        random_letters(letters);
        fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return false;
    }
    if (fd < 0) return false;
    int err = write_all(fd, content);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(name, path.c_str()) == 0) return true;
    ::unlink(name);
    return false;
}

std::expected<void, std::string> write_through_file(const std::string& path, std::string_view content) {
    auto target = follow(path, true);
    if (!target) return std::unexpected(target.error());
    if (target->direct) return write_direct(target->path, content, target->descriptor);
    return write_whole(target->path, std::span<const std::string_view>(&content, 1), target->mode);
}

std::string prepare_write_through(const std::string& path) {
    auto target = follow(path, true);
    return target ? std::string() : target.error();
}

}  // namespace vornale::files
