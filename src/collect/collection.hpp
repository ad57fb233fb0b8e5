// Per-file collection: from the selected test files to test items, through the module cache or an
// import on the Python side, with fixture homes registered from the test root down.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/module_cache.hpp"
#include "collect/profile.hpp"
#include "core/types/diagnostic.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "core/types/violation.hpp"

#include "config/config.hpp"
#include "discovery/prescan.hpp"

namespace vornale::bridge {
class FixtureSession;
}
namespace vornale::discovery {
class PrescanCache;
}

namespace vornale::collect {

struct CollectionOutput {
    std::vector<TestItemPtr> items;
    std::vector<CollectError> errors;
    std::vector<RawViolation> violations;
    std::vector<FixtureModule> fixture_modules;
    std::vector<DiagnosticEntry> diagnostics;
    std::optional<CollectionProfile> profile;
    // What importing each module took here, for the modules this process imported to collect them
    // (milliseconds, by module path): a worker that runs their tests imports them again.
    std::vector<std::pair<std::string, double>> imports_ms;
};

// Told of each module imported afresh, with every item it holds now: what the run remembers of the
// module's other tests can go.
using ModuleImported = std::function<void(std::string_view module_path, const std::vector<TestItemPtr>& items)>;

// What a worker answered for one file: its items, or nothing when the file was collected here.
using WorkerCollected = std::optional<std::vector<TestItem>>;

// Whether the run's workers may collect a test file: any whose import registers no fixture the pre-scan
// sees in it (those go into this process's session). Whatever a worker cannot answer plainly (an
// import that fails, a refusal, a fixture made at import, a diagnostic) it leaves to this process,
// so a file whose tests no static reading settles may go too.
inline bool workers_may_collect(const discovery::prescan_result::Tests& tests) { return !tests.defines_fixtures; }

// A worker collects only when it would get at least this many files: below it the imports in the
// calling process cost less than waiting for the workers. More workers than have a share of the
// files take none.
inline constexpr std::size_t kFilesPerCollectingWorker = 2;

// Collects files in the run's workers, given the fixture homes registered for the whole run; one
// answer per file, in order. A file without an answer was handed to `collect_here` (its index).
using CollectInWorkers = std::function<std::vector<WorkerCollected>(
    const std::vector<std::string>& files, const std::vector<FixtureModule>& homes,
    const std::function<void(std::size_t)>& collect_here)>;

// Never fails: every problem comes back as a value, and every file is visited. `prescans` holds
// the verdicts of files pre-scanned before (the prescan step keeps them there). With `in_workers`
// the files whose items follow from their text alone (static, no fixtures of their own) are
// collected by the workers when there are enough of them; what a worker leaves is collected here.
CollectionOutput collect_items(const std::vector<std::string>& files, const config::Config& config,
                               const bridge::FixtureSession& session, ModuleCache& cache,
                               discovery::PrescanCache& prescans, const ModuleImported& imported = {},
                               const CollectInWorkers& in_workers = {}, std::size_t workers = 0,
                               const std::optional<std::optional<std::string>>& known_test_root = std::nullopt);

// The directory that bounds the fixture-home walk, or none when nothing points at one; collection
// derives it unless its caller knows it (`known_test_root`).
std::optional<std::string> derive_test_root(const config::Config& config);
// The same, for a project without testpaths whose root directory, walked whole, holds `test_files`:
// the run's own walk answers it, and the tree is not walked again.
std::optional<std::string> test_root_of_files(const std::vector<std::string>& test_files, const config::Config& config);

// Whether one of the doctest scope entries could name something in `file`.
bool file_could_match(const std::string& file, const std::vector<config::ScopeEntry>& entries);

}  // namespace vornale::collect
