// The run's cache folder, .vornale_cache under the root directory. It holds a .gitignore of "*",
// so `git add -A` and git's list of untracked files never pick the caches up.
#pragma once

#include <expected>
#include <string>

namespace vornale::files {

// The folder's path under `rootdir`.
std::string cache_dir_path(const std::string& rootdir);

// Makes the folder when it is missing and gives it its .gitignore (written whole) when that is
// missing; the folder's path, or the system's text of what failed. A .gitignore that cannot be
// written is no failure: the caches work without it.
std::expected<std::string, std::string> make_cache_dir(const std::string& rootdir);

}  // namespace vornale::files
