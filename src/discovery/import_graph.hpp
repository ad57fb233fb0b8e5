// Which changed Python modules a test file imports, read statically from its import statements.
// Both sides are plain dotted names carrying all their prefixes; nothing is imported.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vornale::discovery::syntax {
struct Stmt;
}

namespace vornale::discovery::import_graph {

struct ImportAnalysis {
    std::string test_file;
    std::vector<std::string> matched_modules;
    bool is_affected = false;
};

// Where the changed paths are anchored: names are derived from the path relative to the
// repository top level, to the project root, and to the root's package-less depth-1 directories
// (an `src` layout), so `src/pkg/mod.py` also reads as `pkg.mod`.
struct Anchors {
    std::string toplevel;  // empty: only the path as given
    std::string rootdir;
    // Plugin modules (dotted names): every test sees them, and what they import.
    std::vector<std::string> plugins;
};

// Module names of one path, longest first: "a/b/c.py" gives a.b.c, a.b, a.
std::vector<std::string> file_to_modules(const std::string& path);
// file_to_modules of the path as given, and of its forms relative to the anchors.
std::set<std::string> changed_modules(const std::string& path, const Anchors& anchors);

// The modules a test file imports, with all prefixes; absent when it cannot be read or CPython
// refuses it.
std::optional<std::set<std::string>> extract_imported_modules(const std::string& test_file);
void collect_imports(const syntax::Stmt& stmt, std::set<std::string>& out);

// The files of the plugin modules under the project's search roots.
std::vector<std::string> plugin_files(const std::vector<std::string>& plugins, const Anchors& anchors);

// Per test file, the changed modules it can reach: through its imports (absolute, relative, and
// `importlib.import_module` / `__import__` with a literal name) and theirs, transitively, and
// through the conftest files, fixture homes and package files above it and the plugins, whose
// imports run for it too. A reached file that loads code the graph cannot follow (a computed
// module name, a path) makes the test affected by any changed Python source.
std::vector<ImportAnalysis> resolve_affected_with_diagnostics(const std::vector<std::string>& test_files,
                                                              const std::vector<std::string>& changed_sources,
                                                              const Anchors& anchors = {});

}  // namespace vornale::discovery::import_graph
