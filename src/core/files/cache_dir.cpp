/*
 * Makes the cache folder under a given root and puts a .gitignore in it only where nothing has
 * that name, so a repeated call leaves an existing one alone.
 */
#include "core/files/cache_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/files/write_whole.hpp"

namespace vornale::files {

namespace fs = std::filesystem;

std::string cache_dir_path(const std::string& rootdir) { return (fs::path(rootdir) / ".vornale_cache").string(); }

std::expected<std::string, std::string> make_cache_dir(const std::string& rootdir) {
    std::string dir = cache_dir_path(rootdir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string ignore = dir + "/.gitignore";
    // lstat: a link or anything else the user put there stays as it is.
    struct stat st {};
    // `write_whole_file` would replace a link at this name; stat would report a dangling one as
    // missing, lstat does not.
    if (::lstat(ignore.c_str(), &st) != 0 && errno == ENOENT)
        (void)write_whole_file(ignore, "# Made by vornale: nothing in this folder belongs in version control.\n*\n");
    return dir;
}

}  // namespace vornale::files
