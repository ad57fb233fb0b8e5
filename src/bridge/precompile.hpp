// Test modules rewritten and compiled ahead of their import, on the pre-scan's threads, from the tree
// the pre-scan parsed: the result goes where the module loader (`vornale._bridge._modload`) keeps
// rewritten code, so that the import, in the main process and in every worker, only unmarshals it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py/ref.hpp"

namespace vornale::bridge {

// How the loader names and keys its cached code: the file name's suffix and the header every entry
// starts with, read from the loader itself.
struct CodeCache {
    std::string magic;
    std::string suffix;
    int optimize = 0;          // the interpreter's optimisation level, which the loader's `compile` uses
    bool write_files = true;   // false when bytecode writing is off: no `__pycache__` is made
    // While bytecode writing is off, the folder of the run's cache the loader keeps its entries in
    // (`_modload.use_code_folder`) and the resolved root directory, with a trailing slash, that their
    // names are relative to; empty when the entries stay in memory.
    std::string folder;
    std::string root;
};

// The loader's cache settings; absent when it keeps no cache (no cache tag) or cannot be imported.
// With the root directory of a run, entries are kept in its cache folder while bytecode writing is off
// (the folder is made here). Main interpreter attached.
std::optional<CodeCache> code_cache(const std::string& rootdir = {});

// One module compiled ahead: its resolved path and the cache entry, as the loader's files hold it, and
// the file the entry belongs in (empty: this run's memory only).
struct CompiledAhead {
    std::string path;
    std::string entry;
    std::string file;
};

// Rewrites the asserts of the module tree `tree` (CPython's, of the file at `path` whose bytes are
// `raw`; consumed), compiles it and stores the code as the loader would have (in `__pycache__`, or
// in the run's cache folder while bytecode writing is off). Runs in whichever interpreter is attached; none when nothing was compiled: an entry for
// the same bytes is stored already, the path does not resolve, or a step failed (the error is
// cleared: the import compiles the module itself and reports what it finds).
std::optional<CompiledAhead> precompile(const CodeCache& cache, std::string_view path, std::string_view raw,
                                        PyObject* tree);

// For each file, whether its compiled code is stored beside it (in `__pycache__`), current or not;
// always true when the cache writes no files there. Needs no interpreter.
std::vector<char> code_stored(const CodeCache& cache, std::span<const std::string> paths);

// An entry for the same bytes is stored already: its tree compiled when it was made.
struct StoredAlready {};

// What `compile_ahead` made of a tree: an entry to store, the word that one is stored already, or
// nothing (the path does not resolve or a step failed, the compile among them).
using Ahead = std::variant<std::monostate, StoredAlready, CompiledAhead>;

// Whether the rewritten tree is known to compile: CPython then compiles the file as read too. The
// rewrite keeps every expression of the file in the scope it stood in and only adds statements and
// names of its own, so the compiler meets all it would have refused, and warnings are errors meanwhile.
inline bool compiled(const Ahead& ahead) { return !std::holds_alternative<std::monostate>(ahead); }

// `precompile` without the store: the entry is left for `store` (or a `StoreBehind`) to write.
Ahead compile_ahead(const CodeCache& cache, std::string_view path, std::string_view raw, PyObject* tree);

// Writes the entry to its file, whole, making the `__pycache__` folder where needed. A cache that
// cannot be written (a read-only tree) is simply not kept: false then. Needs no interpreter.
bool store(const CompiledAhead& compiled);

// Stores the entries the pre-scan's threads compile without any of them waiting for another: thousands
// of files created and renamed in one folder from every thread at once mostly wait for each other on
// the folder's lock. A pushing thread stores what is queued when no other thread is storing, and
// goes back to compiling otherwise; only when the storing thread has fallen far behind does it store
// its own entry. `finish` stores the rest. No thread of its own: on a loaded machine a lone writing
// thread falls behind the compiling ones.
class StoreBehind {
public:
    // With `hold`, nothing is stored here: `finish` answers the entries for `store_apart`.
    explicit StoreBehind(bool hold = false);
    ~StoreBehind();
    StoreBehind(const StoreBehind&) = delete;
    StoreBehind& operator=(const StoreBehind&) = delete;

    // Takes the entry, and stores the queued ones when no other thread is storing; it comes back from
    // `finish`, stored (or not, as `store` can). Safe on many threads at once.
    void push(CompiledAhead compiled);
    // Stores what is still queued and answers every entry pushed (in the order they were pushed when
    // one thread pushed them all). Call it once the pushing threads are done.
    std::vector<CompiledAhead> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Stores the entries from a process of its own, started now, while this one goes on (with no thread
// beside the project's code): creating thousands of files in one folder costs the pre-scan a good
// part of its time. The process is no child of this one, so project code that waits for any child
// never meets it. False when it could not be started: nothing is stored then.
bool store_apart(const std::vector<CompiledAhead>& entries);

// How long a run waits for the storing process: storing even a large suite's code takes seconds.
inline constexpr std::chrono::milliseconds kLongestStore{60'000};

// Waits until the entries handed to `store_apart` are stored; at once when there are none. Also done
// when the process exits. A storing process still at work after `bound` is stopped, and false is
// answered: what it had not stored yet is only compiled again by a later import.
bool wait_until_stored(std::chrono::milliseconds bound = kLongestStore);

// Hands the entries to the loader of this process (`_modload.keep_compiled_ahead`), which takes them
// before its files. Main interpreter attached; a failure only means the import compiles.
void hand_to_loader(std::vector<CompiledAhead> entries);

}  // namespace vornale::bridge
