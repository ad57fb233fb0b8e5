// What a static test file imports, read across files: the reading of one file cannot tell a project
// file named like a standard-library module, nor a module of the test tree that binds into whatever
// imports it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/prescan.hpp"
#include "discovery/prescan_cache.hpp"

namespace vornale::discovery {

// A module of the test tree larger than this is not read: it counts as not static, and so do the
// files that import it, which are then imported to be collected. Reading is parsing, a quarter of a
// second a megabyte (a data module of literals) on every run its stamp is new, a fresh clone's
// first of all; importing those files costs a run that keeps their tests in one process nothing it
// would not pay to run them.
inline constexpr std::uint64_t kLargestHelperRead = std::uint64_t{1} << 20;

// Settles the imports of one run's verdicts, each helper read once. Not for use on many threads.
class ImportSettler {
public:
    // With `cache`, what each module of the test tree holds of its own is kept there and read back
    // under its stamp.
    explicit ImportSettler(PrescanCache* cache = nullptr) : cache_(cache) {}

    // Makes `result` not static when it is static and its import-time code imports a project file
    // named like a standard-library module (found where the import looks first: the folder the
    // file's package hangs from), or a module of the test tree (below the outermost folder named
    // for tests on the way from there to the file, else the file's own folder) that is not static
    // itself, read by the same rule with its own imports followed. Reads the file system and the helpers every call: they change without `file`. A
    // module with no test in sight whose imports are static has no tests.
    void settle(const std::string& file, PrescanResult& result);

private:
    PrescanCache* cache_ = nullptr;
    enum class Reading : unsigned char { Reading, Static, NotStatic };
    std::map<std::string, Reading> helpers_;
    // Each folder's entries, listed once: most imports name no file of the project at all.
    std::map<std::string, std::set<std::string>> listings_;

    struct Where {
        std::string basedir;  // what the import system searches first for the test file
        std::string tree;     // the test tree: modules below it are read like test files
    };
    Where where_of(const std::string& file);
    bool holds(const std::filesystem::path& dir, const std::string& name);
    bool is_module_file(const std::filesystem::path& dir, const std::string& name);
    // The files importing `dotted` from `base` runs, packages first; whether its first part is a
    // file or package there at all.
    bool resolve(std::filesystem::path base, std::string_view dotted, std::vector<std::filesystem::path>& files);
    bool imports_are_static(const std::string& importer, const std::vector<std::string>& imports, const Where& where);
    bool helper_is_static(const std::string& path, const Where& where);
    HelperReading own_reading(const std::string& path);
};

}  // namespace vornale::discovery
