// What a fresh process compiles of the project's own source to import a test file: on a fresh clone
// every process that collects the file compiles it again, before the file's own import begins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/syntax_tree.hpp"

namespace vornale::discovery {

// Compiling Python source, measured on projects of literals and of plain code alike: 180-290 ms a
// megabyte.
inline constexpr double kCompileMsPerMegabyte = 250.0;

// The absolute imports a module runs at import time (its top level and the blocks there: `if`,
// `try`, `with`, class bodies), each once, in order: `import a.b` gives "a.b", `from a import x`
// gives "a" and "a.x" (a name imported from a package may be a module of it). Relative imports name
// the test's own package, which the test file's import loads anyway.
std::vector<std::string> imported_modules(syntax::Body body);

// Counts the project source that importing modules loads and that has no current compiled entry
// for this interpreter in its `__pycache__`. One per run: what it read of each package is kept.
class SourceToCompile {
public:
    // Counting stops at `enough` bytes: the caller asks whether there is that much.
    SourceToCompile(std::string rootdir, std::uint64_t enough);

    // The bytes not yet compiled that the test file `file` loads of the project when it imports
    // `modules`: the `__init__.py` of the packages it sits in, and for each module the project
    // holds (found from the folder the file's package hangs from, else the root directory or its
    // `src` folder) the `__init__.py` files on the way and the module itself; a module that is a
    // package counts every module below it (what importing it loads at most) but its test folders,
    // test modules and hidden folders, and a package of tests only its `__init__.py`. A module
    // found nowhere there (the standard library, an installed package) counts nothing.
    std::uint64_t bytes(const std::string& file, const std::vector<std::string>& modules);

private:
    // What importing a module loads: source files (the `__init__.py` files on the way, a module file)
    // and, for a package, the package folder whose modules all count.
    struct Loads {
        std::vector<std::string> files;
        std::string package;
    };
    std::filesystem::path rootdir_;
    std::uint64_t enough_;
    std::map<std::string, std::uint64_t> sizes_;     // what each source file counts
    std::map<std::string, std::uint64_t> packages_;  // what each package folder counts, up to `enough_`
    std::map<std::string, Loads> resolved_;          // by the folder searched first and the module
    std::map<std::string, std::string> basedirs_;    // by the test file's folder

    const std::string& basedir_of(const std::filesystem::path& dir);
    std::uint64_t package_bytes(const std::string& folder);
    const Loads& resolve(const std::string& dotted, const std::string& base);
    std::uint64_t uncompiled_size(const std::string& source);
};

// One file the workers may collect and what its import-time code imports (`Tests::imported_modules`).
struct FileImports {
    std::string path;
    std::optional<std::vector<std::string>> modules;
};

// Whether importing each of `files` loads at least `bytes` of project source not yet compiled
// (`SourceToCompile::bytes`): what every process collecting any of them compiles before the file's
// own import. None without files, or where a file's imports are unknown.
std::optional<bool> every_file_compiles_first(const std::vector<FileImports>& files, const std::string& rootdir,
                                              std::uint64_t bytes);

// Whether `source` has a compiled entry of this interpreter beside it as current as itself.
bool has_current_bytecode(const std::filesystem::path& source);

}  // namespace vornale::discovery
