#include "pipeline/helpers/prescan_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "bridge/precompile.hpp"
#include "collect/collection.hpp"
#include "core/log.hpp"
#include "core/threads/cores.hpp"
#include "discovery/parser_threads.hpp"
#include "discovery/prescan_cache.hpp"
#include "execution/arrange.hpp"

namespace vornale::pipeline::helpers {

namespace {

constexpr const char* kTarget = "_vornale::pipeline::transitions::files_collected";

// Rewriting a module's asserts and compiling it cost several times parsing it: the parser's pool is
// sized for that work when the pre-scan does it too.
constexpr unsigned kCompileCost = 8;

bool is_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

PrescanOutcome prescan_files(const std::vector<std::string>& files, discovery::PrescanCache& cache,
                             const std::string& rootdir, bool store_apart) {
    namespace fs = std::filesystem;
    auto started = std::chrono::steady_clock::now();
    // Each file parsed afresh is rewritten and compiled for its import right there, on the parser's
    // threads and from the tree just parsed: the import (here and in every worker) then only loads
    // the stored code, where it would otherwise parse the file again and compile it on one thread.
    // With bytecode writing off, the code is kept in the run's cache folder instead of `__pycache__`.
    // The entries are written by one compiling thread at a time, whichever is free (`StoreBehind`), or,
    // when this process runs every test, by a process of their own while this one collects: workers
    // import from the stored code, and so need it stored before they start.
    std::optional<bridge::CodeCache> code_cache = bridge::code_cache(rootdir);
    bridge::StoreBehind stored(store_apart);
    discovery::python_ast::TreeHook hook;
    // The files whose code compiled here or was stored by an earlier run: CPython compiles them, and
    // a selection that leaves one out need not ask it again.
    std::mutex compiled_mutex;
    std::unordered_set<std::string> compiled;
    if (code_cache) {
        hook = [&](std::string_view path, std::string_view raw, PyObject* tree) {
            bridge::Ahead ahead = bridge::compile_ahead(*code_cache, path, raw, tree);
            if (bridge::compiled(ahead)) {
                std::lock_guard lock(compiled_mutex);
                compiled.emplace(path);
            }
            if (auto* entry = std::get_if<bridge::CompiledAhead>(&ahead)) stored.push(std::move(*entry));
        };
    }
    std::vector<discovery::ScannedFile> scanned =
        discovery::prescan_with_cache(files, cache, discovery::CompileVerdict::IfKnown, discovery::PrescanDetail::Full,
                                      code_cache ? &hook : nullptr, kCompileCost);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (scanned[i].compiles || !compiled.contains(files[i])) continue;
        scanned[i].compiles = true;
        // Kept only where the verdict was kept under the stamp the file was read with.
        if (scanned[i].stamp) cache.store_compiles(files[i], *scanned[i].stamp, true);
    }
    std::vector<bridge::CompiledAhead> ahead = stored.finish();
    if (store_apart && !ahead.empty() && !bridge::store_apart(ahead))
        for (const auto& compiled : ahead) (void)bridge::store(compiled);
    const std::size_t precompiled = ahead.size();
    bridge::hand_to_loader(std::move(ahead));

    // Each directory's fixture home is read once, however many test files sit beside it.
    std::map<std::string, std::optional<discovery::PrescanFixtureResult>> homes;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!std::holds_alternative<discovery::prescan_result::NoTests>(scanned[i].result))
            homes.emplace((fs::path(files[i]).parent_path() / "__fixtures__.py").string(), std::nullopt);
    std::vector<std::map<std::string, std::optional<discovery::PrescanFixtureResult>>::iterator> order;
    for (auto it = homes.begin(); it != homes.end(); ++it)
        if (is_file(it->first)) order.push_back(it);
    std::vector<std::string> home_paths;
    for (auto it : order) home_paths.push_back(it->first);
    auto scanned_homes = discovery::prescan_homes_with_cache(home_paths, cache);
    for (std::size_t i = 0; i < order.size(); ++i) order[i]->second = std::move(scanned_homes[i]);

    PrescanOutcome out;
    double total = 0.0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i];
        discovery::PrescanModule module;
        module.path = path;
        module.stamp = scanned[i].stamp;
        module.compiles = scanned[i].compiles;
        if (std::holds_alternative<discovery::prescan_result::NoTests>(scanned[i].result)) {
            log::debug(kTarget, "prescan: no tests, skipping", {{"path", path}});
            continue;
        }
        if (auto* tests = std::get_if<discovery::prescan_result::Tests>(&scanned[i].result)) {
            double module_ms = 0.0;
            for (const auto& item : tests->items) {
                const double ms = execution::first_run_ms(item);
                module_ms += ms;
                if (ms > out.longest_weight) out.longest_weight = ms;
            }
            total += module_ms;
            out.module_weights[path] = module_ms;
            if (collect::workers_may_collect(*tests)) {
                ++out.collectable_files;
                out.collectable_file_imports.push_back({path, std::move(tests->imported_modules)});
                if (!tests->items_from_text) ++out.collectable_imports;
            }
            // Marks read only in part would count as certain; the items carry `marks_open` instead.
            if (tests->module_marks_exact && !tests->module_marks.empty())
                out.module_marks[path] = std::move(tests->module_marks);
            module.items = std::move(tests->items);
            module.dynamic = tests->dynamic;
        } else {
            module.dynamic = true;  // unparsable: imported so that Python reports the error
        }
        module.fixture_home = homes[(fs::path(path).parent_path() / "__fixtures__.py").string()];
        out.modules.push_back(std::move(module));
    }
    if (total > 0.0) out.total_weight = total;
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    log::debug(kTarget, "prescan done",
               {{"files", std::to_string(files.size())},
                {"modules", std::to_string(out.modules.size())},
                {"precompiled", std::to_string(precompiled)},
                {"elapsed_ms", fmt::format("{:.3f}", elapsed)},
                {"threads", std::to_string(threads::usable_cores())}});
    return out;
}

}  // namespace vornale::pipeline::helpers
