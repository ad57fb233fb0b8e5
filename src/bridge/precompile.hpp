// Test modules rewritten and compiled ahead of their import, on the pre-scan's threads, from the tree
// the pre-scan parsed: the result goes where the module loader (`vornale._bridge._modload`) keeps
// rewritten code, so that the import, in the main process and in every worker, only unmarshals it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/py/ref.hpp"

namespace vornale::bridge {

// How the loader names and keys its cached code: the file name's suffix and the header every entry
// starts with, read from the loader itself.
struct CodeCache {
    std::string magic;
    std::string suffix;
    int optimize = 0;  // the interpreter's optimisation level, which the loader's `compile` uses
};

// The loader's cache settings; absent when it keeps no cache (no cache tag, bytecode writing off)
// or cannot be imported. Main interpreter attached.
std::optional<CodeCache> code_cache();

// Rewrites the asserts of the module tree `tree` (CPython's, of the file at `path` whose bytes are
// `raw`; consumed), compiles it and stores the code as the loader would have. Runs in whichever
// interpreter is attached; false when nothing was stored: an entry for the same bytes is there
// already, the path does not resolve, or a step failed (the error is cleared: the import compiles
// the module itself and reports what it finds).
bool precompile(const CodeCache& cache, std::string_view path, std::string_view raw, PyObject* tree);

}  // namespace vornale::bridge
