// The directory walker: depth-first over one root, honouring `.ignore` files always and
// `.gitignore` files inside git repositories, including those of the root's parent directories;
// hidden entries are walked, symbolic links are never followed, directories named in the prune
// list are skipped, and so are virtual environments (a directory holding `pyvenv.cfg`, and `.tox` and
// `.nox`): their site-packages are never a project's tests. Errors (unreadable directories, a missing root, a root holding a NUL) are
// dropped silently.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vornale::discovery::walker {

// `Link` is a symbolic link (never followed), `Other` any other entry that is neither a directory
// nor a regular file.
enum class EntryKind { Dir, File, Link, Other };

struct WalkOptions {
    bool use_gitignore = true;
    // Directory names pruned by exact, case-sensitive equality; never the root itself.
    std::vector<std::string> prune_names;
    // Levels below the root to visit; negative for no limit.
    int max_depth = -1;
    // Virtual environments below the root are not walked (the root itself always is).
    bool skip_virtualenvs = true;
};

// Calls `visit(path, kind)` for the root (as a directory) and every entry kept. Paths are the
// root as given joined with the entries' names.
void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<void(const std::filesystem::path&, EntryKind)>& visit);

}  // namespace vornale::discovery::walker
