// Test modules rewritten and compiled ahead of their import, on the pre-scan's threads, from the tree
// the pre-scan parsed: the result goes where the module loader (`vornale._bridge._modload`) keeps
// rewritten code, so that the import, in the main process and in every worker, only unmarshals it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py/ref.hpp"

namespace vornale::bridge {

// How the loader names and keys its cached code: the file name's suffix and the header every entry
// starts with, read from the loader itself.
struct CodeCache {
    std::string magic;
    std::string suffix;
    int optimize = 0;          // the interpreter's optimisation level, which the loader's `compile` uses
    bool write_files = true;   // false when bytecode writing is off: the entries stay in memory
};

// The loader's cache settings; absent when it keeps no cache (no cache tag) or cannot be imported.
// Main interpreter attached.
std::optional<CodeCache> code_cache();

// One module compiled ahead: its resolved path and the cache entry, as the loader's files hold it.
struct CompiledAhead {
    std::string path;
    std::string entry;
};

// Rewrites the asserts of the module tree `tree` (CPython's, of the file at `path` whose bytes are
// `raw`; consumed), compiles it and stores the code as the loader would have (when files may be
// written). Runs in whichever interpreter is attached; none when nothing was compiled: an entry for
// the same bytes is stored already, the path does not resolve, or a step failed (the error is
// cleared: the import compiles the module itself and reports what it finds).
std::optional<CompiledAhead> precompile(const CodeCache& cache, std::string_view path, std::string_view raw,
                                        PyObject* tree);

// Hands the entries to the loader of this process (`_modload.keep_compiled_ahead`), which takes them
// before its files. Main interpreter attached; a failure only means the import compiles.
void hand_to_loader(std::vector<CompiledAhead> entries);

}  // namespace vornale::bridge
