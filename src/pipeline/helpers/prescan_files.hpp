// The parallel pre-scan of the collected test files, and the records the run keeps from it.
#pragma once

#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "discovery/import_cost.hpp"
#include "discovery/prescan.hpp"
#include "discovery/prescan_cache.hpp"

namespace vornale::pipeline::helpers {

struct PrescanOutcome {
    std::vector<discovery::PrescanModule> modules;                  // test-file order
    std::map<std::string, std::vector<std::string>> module_marks;  // only non-empty lists
    std::optional<double> total_weight;  // the first-run estimate in milliseconds; absent when not > 0
    double longest_weight = 0.0;         // the longest test's first-run estimate in milliseconds
    // Each module's share of the first-run estimate, by path: what a module none of whose tests is
    // timed yet is expected to take.
    std::unordered_map<std::string, double> module_weights;
    // Files the workers may collect on the run's behalf (`collect::workers_may_collect`).
    std::size_t collectable_files = 0;
    // Of those, the files imported on every run: their items never follow from their text alone.
    std::size_t collectable_imports = 0;
    // What each of those imports, for the estimate of the project source every collecting process
    // compiles first (`discovery::every_file_compiles_first`).
    std::vector<discovery::FileImports> collectable_file_imports;
};

// Scans every file (unchanged ones from the cache, the others on the parser's threads), then
// gathers the results in input order, dropping files without tests.
// With `store_apart` (a run whose tests all run in this process), the code compiled ahead is stored by
// a process of its own while the run collects (`bridge::store_apart`); else by the scanning threads.
PrescanOutcome prescan_files(const std::vector<std::string>& files, discovery::PrescanCache& cache,
                             const std::string& rootdir, bool store_apart = false);

}  // namespace vornale::pipeline::helpers
