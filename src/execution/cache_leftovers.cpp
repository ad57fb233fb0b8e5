// Sweeping the temporary files of cache writes that never finished (their run was killed).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "execution/cache.hpp"

namespace vornale::execution {

namespace {

// The writer's process id when `name` is "{something}.tmp{pid}", else 0.
pid_t writer_of(std::string_view name) {
    auto at = name.rfind(".tmp");
    if (at == std::string_view::npos || at == 0) return 0;
    std::string_view digits = name.substr(at + 4);
    if (digits.empty() || digits.size() > 9) return 0;
    long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

void remove_leftovers_in(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(d)) {
        pid_t pid = writer_of(entry->d_name);
        if (pid == 0 || pid == self) continue;
        // Gone for sure only when the system says there is no such process; a process of another
        // user (EPERM) may still be writing.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlink(path.c_str());
    }
    ::closedir(d);
}

}  // namespace

void remove_cache_leftovers(const std::string& rootdir) {
    const std::string dir = rootdir + "/.vornale_cache";
    remove_leftovers_in(dir);
    // The folder of compiled test modules kept while bytecode writing is off (the module loader's).
    remove_leftovers_in(dir + "/code");
}

}  // namespace vornale::execution
