#include "discovery/import_cost.hpp"

#include <sys/stat.h>

#include <Python.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "discovery/python_ast.hpp"

namespace vornale::discovery {

namespace fs = std::filesystem;

namespace {

// A package folder of more entries than this is counted no further: a tree that large is not
// loaded whole by an import, and its walk would cost the run more than the estimate saves.
constexpr std::size_t kMostEntries = 20'000;

// The interpreter this module is built for names its compiled entries so.
const std::string& cache_tag() {
    static const std::string tag = "cpython-" + std::to_string(PY_MAJOR_VERSION) + std::to_string(PY_MINOR_VERSION);
    return tag;
}

void add_modules(const syntax::Stmt& stmt, std::vector<std::string>& out, std::unordered_set<std::string>& seen) {
    auto add = [&](std::string dotted) {
        if (!dotted.empty() && seen.insert(dotted).second) out.push_back(std::move(dotted));
    };
    if (const auto* imp = stmt.as<syntax::Import>()) {
        for (const auto& alias : imp->names) add(std::string(alias.name));
        return;
    }
    if (const auto* from = stmt.as<syntax::ImportFrom>()) {
        if (from->level != 0 || from->module.empty()) return;
        add(std::string(from->module));
        // A name imported from a package may be a module of it.
        if (!from->is_star())
            for (const auto& alias : from->names) add(std::string(from->module) + "." + std::string(alias.name));
        return;
    }
    // A function's body runs when it is called, not when the module is imported.
    if (stmt.as<syntax::FunctionDef>()) return;
    for (const syntax::Stmt* child : python_ast::compound_children(stmt)) add_modules(*child, out, seen);
}

bool is_test_folder(const std::string& name) { return name == "tests" || name == "test" || name == "testing"; }

// A folder below a package that importing the package never loads from.
bool left_out_folder(const std::string& name) {
    return name == "__pycache__" || name.starts_with('.') || is_test_folder(name);
}

bool is_regular(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_test_module(const std::string& name) {
    return name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"));
}

// Whether the compiled entry beside `source`, whose metadata is `src`, is as current as it.
bool entry_current(const fs::path& source, const struct stat& src) {
    struct stat compiled;
    const fs::path entry = source.parent_path() / "__pycache__" /
                           (source.stem().string() + "." + cache_tag() + ".pyc");
    if (::stat(entry.c_str(), &compiled) != 0) return false;
    // CPython checks the source's time and size recorded in the entry; an entry written after the
    // source was last changed holds them.
    return S_ISREG(compiled.st_mode) &&
           (compiled.st_mtim.tv_sec > src.st_mtim.tv_sec ||
            (compiled.st_mtim.tv_sec == src.st_mtim.tv_sec && compiled.st_mtim.tv_nsec >= src.st_mtim.tv_nsec));
}

}  // namespace

std::vector<std::string> imported_modules(syntax::Body body) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const syntax::Stmt* stmt : body) add_modules(*stmt, out, seen);
    return out;
}

bool has_current_bytecode(const fs::path& source) {
    struct stat src;
    return ::stat(source.c_str(), &src) == 0 && entry_current(source, src);
}

std::uint64_t SourceToCompile::uncompiled_size(const std::string& source) {
    auto [it, fresh] = sizes_.try_emplace(source, 0);
    if (!fresh) return it->second;
    struct stat st;
    if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !entry_current(source, st))
        it->second = static_cast<std::uint64_t>(st.st_size);
    return it->second;
}

SourceToCompile::SourceToCompile(std::string rootdir, std::uint64_t enough)
    : rootdir_(std::move(rootdir)), enough_(enough) {}

const std::string& SourceToCompile::basedir_of(const fs::path& dir) {
    auto [it, fresh] = basedirs_.try_emplace(dir.string());
    if (!fresh) return it->second;
    // The folder the file's package hangs from: the first one up without `__init__.py`.
    fs::path at = dir;
    while (is_regular(at / "__init__.py") && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
    it->second = at.string();
    return it->second;
}

std::uint64_t SourceToCompile::package_bytes(const std::string& folder) {
    auto [it, fresh] = packages_.try_emplace(folder, 0);
    if (!fresh) return it->second;
    std::uint64_t total = 0;
    std::error_code ec;
    std::size_t entries = 0;
    for (fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && walk != end && total < enough_ && ++entries <= kMostEntries; walk.increment(ec)) {
        const std::string name = walk->path().filename().string();
        std::error_code kind;
        if (walk->is_directory(kind)) {
            if (left_out_folder(name)) walk.disable_recursion_pending();
            continue;
        }
        if (name.ends_with(".py") && !is_test_module(name) && walk->is_regular_file(kind))
            total += uncompiled_size(walk->path().string());
    }
    it->second = std::min(total, enough_);
    return it->second;
}

const SourceToCompile::Loads& SourceToCompile::resolve(const std::string& dotted, const std::string& base) {
    auto [it, fresh] = resolved_.try_emplace(base + '\n' + dotted);
    if (!fresh) return it->second;
    Loads& loads = it->second;
    const std::string first = dotted.substr(0, dotted.find('.'));
    fs::path at;
    for (const fs::path& from : {fs::path(base), rootdir_, rootdir_ / "src"})
        if (is_regular(from / first / "__init__.py") || is_regular(from / (first + ".py"))) {
            at = from;
            break;
        }
    if (at.empty()) return loads;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = dotted.find('.', start);
        const std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (is_regular(at / part / "__init__.py")) {
            at /= part;
            loads.files.push_back((at / "__init__.py").string());
        } else {
            if (is_regular(at / (part + ".py"))) loads.files.push_back((at / (part + ".py")).string());
            return loads;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // The name is a package: importing it loads what its `__init__.py` imports, at most all of it. A
    // package of tests is no such thing: importing it loads none of its test modules.
    if (!is_test_folder(at.filename().string())) loads.package = at.string();
    return loads;
}

std::uint64_t SourceToCompile::bytes(const std::string& file, const std::vector<std::string>& modules) {
    const fs::path dir = fs::path(file).parent_path();
    const std::string& base = basedir_of(dir);
    std::vector<std::string> files;
    std::vector<std::string> packages;
    // A test file inside a package is imported through it: the packages on the way load first.
    for (fs::path at = dir; at != fs::path(base) && at.has_parent_path(); at = at.parent_path())
        files.push_back((at / "__init__.py").string());
    for (const std::string& dotted : modules) {
        const Loads& loads = resolve(dotted, base);
        files.insert(files.end(), loads.files.begin(), loads.files.end());
        if (!loads.package.empty()) packages.push_back(loads.package);
    }
    // Each file counts once: with a package counted whole where its walk counts it.
    auto within = [](const std::string& path, const std::string& folder) {
        return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
    };
    auto walked = [&](const std::string& path, const std::string& folder) {
        if (!within(path, folder)) return false;
        const fs::path rel = fs::path(path).lexically_relative(folder);
        for (auto part = rel.begin(); part != rel.end(); ++part) {
            const std::string name = part->string();
            if (std::next(part) == rel.end()) return !is_test_module(name);
            if (left_out_folder(name)) return false;
        }
        return false;
    };
    std::ranges::sort(packages);
    packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
    std::erase_if(packages, [&](const std::string& p) {
        return std::ranges::any_of(packages, [&](const std::string& q) { return within(p, q); });
    });
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());
    std::uint64_t total = 0;
    for (const std::string& p : packages) total += package_bytes(p);
    for (const std::string& f : files)
        if (std::ranges::none_of(packages, [&](const std::string& p) { return walked(f, p); })) total += uncompiled_size(f);
    return std::min(total, enough_);
}

std::optional<bool> every_file_compiles_first(const std::vector<FileImports>& files, const std::string& rootdir,
                                              std::uint64_t bytes) {
    if (files.empty() || std::ranges::any_of(files, [](const FileImports& f) { return !f.modules; })) return std::nullopt;
    SourceToCompile counter(rootdir, bytes);
    // One file below is enough to tell: the rest are not read.
    return std::ranges::all_of(files, [&](const FileImports& f) { return counter.bytes(f.path, *f.modules) >= bytes; });
}

}  // namespace vornale::discovery
