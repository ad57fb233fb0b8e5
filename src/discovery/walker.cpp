/*
 * Lists a directory tree for a caller-supplied visitor, leaving out pruned names, virtual
 * environments and whatever the ignore files exclude. walk() keeps pending directories on an
 * explicit stack, and each Frame carries the ignore files that apply from above. root_frame()
 * seeds those chains from the root's ancestors; add_ignore_files() adds a directory's own files
 * once its frame is popped, which must happen before its entries are judged. Subdirectories get
 * copies of the chains, so siblings do not affect each other, while the parsed files themselves
 * are shared.
 */
#include "discovery/walker.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "discovery/ignore.hpp"

namespace vornale::discovery::walker {

namespace {

using IgnoreChain = std::vector<std::shared_ptr<const ignore::IgnoreFile>>;

// lstat makes a dangling link count as present, and the type is not checked, so a plain file named
// .git also marks a repository.
bool exists_no_follow(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The deepest file of the chain with a matching rule decides.
std::optional<bool> decide(const IgnoreChain& chain, const std::string& abs, bool is_dir) {
    // Chains run from the top down, hence the reverse order. A decision of false also ends the
    // search; only nullopt passes the question to the next file up.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::string& dir = (*it)->dir;
        std::string_view rel(abs);
        if (dir == "/") {
            rel.remove_prefix(1);
        } else {
            // The separator test keeps name prefixes apart: with dir "/a/b", "/a/b/c" becomes "c",
            // but "/a/bc" is skipped because its character at index 4 is 'c'.
            if (!rel.starts_with(dir) || rel.size() <= dir.size() || rel[dir.size()] != '/') continue;
            rel.remove_prefix(dir.size() + 1);
        }
        if (auto d = (*it)->decide(rel, is_dir)) return d;
    }
    return std::nullopt;
}

// `abs` serves system calls and rule matching; `shown` extends the root as the caller wrote it and
// is what the visitor receives.
struct Frame {
    std::string abs;
    std::filesystem::path shown;
    int depth;
    bool in_repo;
    IgnoreChain git;
    IgnoreChain plain;
};

void add_ignore_files(Frame& f, bool use_gitignore) {
    if (exists_no_follow(join(f.abs, ".git"))) {
        // A repository starts here: the .gitignore files above it no longer apply.
        f.in_repo = true;
        f.git.clear();
    }
    if (use_gitignore && f.in_repo) {
        if (auto g = ignore::load(f.abs, ".gitignore"); g && !g->rules.empty())
            f.git.push_back(std::make_shared<const ignore::IgnoreFile>(std::move(*g)));
    }
    // Needs neither a repository nor use_gitignore, and a nested .git does not clear this chain.
    if (auto i = ignore::load(f.abs, ".ignore"); i && !i->rules.empty())
        f.plain.push_back(std::make_shared<const ignore::IgnoreFile>(std::move(*i)));
}

// The ignore files of the root's parent directories, from the top down.
Frame root_frame(const std::filesystem::path& root, bool use_gitignore) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(root, ec).lexically_normal();
    if (ec) abs = root.lexically_normal();  // the current directory is gone: the root as given
    // Trailing slashes must go: parent_path() of "/a/b/" is "/a/b", which would make the root its
    // own ancestor and load its ignore files twice.
    std::string abs_text = abs.string();
    while (abs_text.size() > 1 && abs_text.back() == '/') abs_text.pop_back();
    std::vector<std::string> ancestors;
    // For "/a/b" this collects "/a" and "/", stopping where a path is its own parent. The root's
    // own files are left to walk().
    for (std::filesystem::path p = std::filesystem::path(abs_text).parent_path();; p = p.parent_path()) {
        ancestors.push_back(p.string());
        if (p == p.parent_path()) break;
    }
    std::reverse(ancestors.begin(), ancestors.end());
    Frame top{abs_text, root, 0, false, {}, {}};
    for (const std::string& dir : ancestors) {
        Frame f{dir, {}, 0, top.in_repo, std::move(top.git), std::move(top.plain)};
        add_ignore_files(f, use_gitignore);
        top.in_repo = f.in_repo;
        top.git = std::move(f.git);
        top.plain = std::move(f.plain);
    }
    return top;
}

// Whatever `norecursedirs` says: a virtual environment's packages are never the project's tests.
bool is_virtualenv(const std::string& abs, const std::string& name) {
    return name == ".tox" || name == ".nox" || exists_no_follow(join(abs, "pyvenv.cfg"));
}

bool ignored(const Frame& f, const std::string& abs, bool is_dir) {
    // A decision of the .ignore files overrides one of the .gitignore files.
    if (auto d = decide(f.plain, abs, is_dir)) return *d;
    if (auto d = decide(f.git, abs, is_dir)) return *d;
    return false;
}

}  // namespace

void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<void(const std::filesystem::path&, EntryKind)>& visit) {
    // A path holding a NUL names no file; the system calls would see only the text before it and
    // list that directory inside itself for ever.
    if (root.native().find('\0') != std::string::npos) return;
    struct stat st;
    // stat follows links, so the root may be a link to a directory; links found below it are
    // reported but not entered, which rules out link cycles.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::vector<Frame> stack;
    stack.push_back(root_frame(root, options.use_gitignore));
    // The root skips the prune, virtual environment and ignore checks, which apply to entries
    // only.
    visit(root, EntryKind::Dir);
    while (!stack.empty()) {
        // Moved out because the pushes below can reallocate the stack and would invalidate a
        // reference into it.
        Frame f = std::move(stack.back());
        stack.pop_back();
        add_ignore_files(f, options.use_gitignore);
        // The root has depth 0, so a limit of 1 reports the root and its direct entries, and a
        // negative limit means none. Directories at the limit are reported but not opened.
        if (options.max_depth >= 0 && f.depth >= options.max_depth) continue;
        // Closed at the end of each round, so only one directory is open at a time however deep
        // the tree is.
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(f.abs.c_str()), ::closedir);
        if (!dir) continue;
        while (const dirent* e = ::readdir(dir.get())) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string abs = join(f.abs, name);
            unsigned char type = e->d_type;
            // Some file systems do not fill in d_type. An entry that vanishes before the lstat is
            // dropped.
            if (type == DT_UNKNOWN) {
                struct stat est;
                if (::lstat(abs.c_str(), &est) != 0) continue;
                type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : S_ISLNK(est.st_mode) ? DT_LNK : DT_UNKNOWN;
            }
            std::filesystem::path shown = f.shown / name;
            if (type == DT_DIR) {
                // Tested before the ignore rules, so no rule can bring a pruned name back.
                if (std::find(options.prune_names.begin(), options.prune_names.end(), name) != options.prune_names.end())
                    continue;
                if (options.skip_virtualenvs && is_virtualenv(abs, name)) continue;
                // An ignored directory is not entered, so a rule that re-includes a file inside it
                // has no effect.
                if (ignored(f, abs, true)) continue;
                visit(shown, EntryKind::Dir);
                stack.push_back(Frame{abs, shown, f.depth + 1, f.in_repo, f.git, f.plain});
            } else if (type == DT_REG) {
                if (ignored(f, abs, false)) continue;
                visit(shown, EntryKind::File);
            } else {
                if (ignored(f, abs, false)) continue;
                visit(shown, type == DT_LNK ? EntryKind::Link : EntryKind::Other);
            }
        }
    }
}

}  // namespace vornale::discovery::walker
