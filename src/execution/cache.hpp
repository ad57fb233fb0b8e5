// The run's cache: .vornale_cache/timings.json under the root directory.
// It remembers per test how long it took and how it last ended, so later runs can order work and
// suggest time-outs; beside that it keeps collection's module cache (collect/module_cache.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collect/module_cache.hpp"
#include "core/files/stamp.hpp"
#include "core/text/text_map.hpp"
#include "core/types/item.hpp"
#include "core/types/node_id.hpp"
#include "core/types/outcome.hpp"

namespace vornale {
struct ModuleGroup;
}

namespace vornale::execution {

struct TestTiming {
    NodeId node_id;
    DurationMs duration_ms = 0;
    OutcomeKind outcome = OutcomeKind::Passed;
    // The test's module no longer holds the item the run was given (a parameter case or the test
    // itself vanished since collection): its cached items must not be used again.
    bool stale_item = false;
};

// The outcome a test's timing keeps: a strict unexpected pass failed the run, and is kept as a
// failure, so that the next run with --lf or --ff takes it among the last failures.
inline OutcomeKind timing_outcome(const TestOutcome& outcome) noexcept {
    if (const auto* xpassed = std::get_if<outcome::XPassed>(&outcome.value); xpassed && xpassed->strict)
        return OutcomeKind::Failed;
    return outcome.kind();
}

// What running tests cost beyond their own timed durations, per test, as runs measure it and the
// cache keeps it for the automatic plan; each figure absent until a run measured it.
struct MeasuredCosts {
    // The main process reading and reporting one result of a worker.
    std::optional<double> result_ms;
    // A worker's time per test beyond the test's own, importing its modules included.
    std::optional<double> worker_test_ms;
    // One process's time per test beyond the test's own.
    std::optional<double> inprocess_test_ms;
    // How long an automatic run took from deciding whether to start workers while it collects (right
    // after the pre-scan) to its plan: the part of their start such workers hide from the run.
    std::optional<double> lead_ms;
    // What the workers would pay to import again the modules an automatic run imported to collect
    // them, all together, and the longest piece of work one worker must do whole (a module's tests
    // and its import): what a run weighs before it has collected, when it decides whether to start
    // workers while it collects.
    std::optional<double> reimport_ms;
    std::optional<double> longest_module_ms;
    // What a worker that waited ready for the phase, holding no module it collected, still took to
    // its first answer: importing what the tests share, and its first module. Its start is no
    // measure of that: it was over before the phase handed it anything.
    std::optional<double> ready_lead_ms;

    // Takes the figures `other` has.
    void take(const MeasuredCosts& other) {
        if (other.result_ms) result_ms = other.result_ms;
        if (other.worker_test_ms) worker_test_ms = other.worker_test_ms;
        if (other.inprocess_test_ms) inprocess_test_ms = other.inprocess_test_ms;
        if (other.lead_ms) lead_ms = other.lead_ms;
        if (other.reimport_ms) reimport_ms = other.reimport_ms;
        if (other.longest_module_ms) longest_module_ms = other.longest_module_ms;
        if (other.ready_lead_ms) ready_lead_ms = other.ready_lead_ms;
    }
    friend bool operator==(const MeasuredCosts&, const MeasuredCosts&) = default;
};
// What the phases run on one number of workers measured: what starting them took, side by side,
// and a worker's time per test. Kept per count as well as blended over all counts: more workers
// start slower beside each other and each imports once more what the tests share, which only
// figures of two counts or more can tell apart.
struct CountCosts {
    std::optional<double> start_ms;
    std::optional<double> worker_test_ms;
    friend bool operator==(const CountCosts&, const CountCosts&) = default;
};
using CostsByWorkers = std::map<std::uint64_t, CountCosts>;
// The most worker counts kept (the nearest to a new one stay), and the largest count read.
inline constexpr std::size_t kMostCountsKept = 8;
inline constexpr std::uint64_t kMostWorkersKept = 1024;

// The fewest tests a phase must have run before its figures per test are kept: fewer say more of
// the machine's moment than of the project.
inline constexpr std::uint64_t kLeastMeasuredTests = 100;

// Whether an outcome says that the item run no longer exists in its module (the runner's
// "re-run to re-collect" error).
bool names_stale_item(const TestOutcome& outcome);

using text::TextHash;
using text::TextMap;
using text::TextSet;

struct CacheEntry {
    DurationMs duration_ms = 0;
    std::uint32_t age = 0;
    std::optional<OutcomeKind> last_outcome;
    std::uint32_t flaky_count = 0;
    friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

// What tells a module file's content apart between runs (size, nanosecond times).
using FileStamp = files::FileStamp;

using collect::ModuleCacheEntry;
using collect::stored_item_id;

// The timing entries of each module, by module path: the text before the first "::" of a node id
// (an id without "::" belongs to no module). Dropping the tests of one module then looks at that
// module's entries only, instead of every entry once per module. Holds views of the cache's own
// keys, so a copy starts empty and is built again when asked.
class ModuleIndex {
public:
    using Ids = std::vector<std::string_view>;

    ModuleIndex() = default;
    ModuleIndex(const ModuleIndex&) {}
    ModuleIndex& operator=(const ModuleIndex&) {
        map_.reset();
        return *this;
    }
    ModuleIndex(ModuleIndex&&) = default;
    ModuleIndex& operator=(ModuleIndex&&) = default;

    // The index of these entries, built on first use.
    TextMap<Ids>& of(const TextMap<CacheEntry>& timings);
    // After any change of the entries that did not go through the index.
    void forget() noexcept { map_.reset(); }

private:
    std::optional<TextMap<Ids>> map_;
};

// Removes the temporary files ("{name}.tmp{pid}") that a run killed while it wrote a cache file
// left in the project's cache directory or its folder of compiled code, when their process no
// longer exists; a file of a run still going is left alone. Errors are ignored.
void remove_cache_leftovers(const std::string& rootdir);

class TestCache {
public:
    static constexpr std::uint32_t kVersion = 2;

    // Never fails: anything missing or invalid gives an empty cache, silently.
    static TestCache load(const std::string& rootdir);
    static TestCache empty() { return TestCache(); }
    // Parses a document; nullopt when it is not a valid cache of this version. Keys the document
    // keeps relative to the root directory are read under `rootdir` (none: taken as written).
    // `readable_past_end`: as cache_json::read takes it.
    static std::optional<TestCache> parse(std::string_view text, const std::string& rootdir = {},
                                          std::size_t readable_past_end = 0);
    // Writes the file whole (temporary file, then rename) when something changed. A file that
    // cannot be written leaves the one before in place, whose record of failed tests this run did
    // not update: that one is removed (or emptied), so no later run goes by it. The answer is then
    // the warning line that says so (none when the file was written, or had nothing new).
    std::optional<std::string> save(const std::string& rootdir) const;
    // `save` on a thread of its own, which takes the cache over: the end of the run (its reports,
    // freeing what it built) goes on meanwhile. A load waits for it, and so does `wait_for_saves`,
    // which the run calls before it returns: the next run always finds the file written. The saved
    // cache is freed afterwards on another thread, which only a load waits for.
    static void save_in_background(TestCache cache, std::string rootdir);
    // Returns once every save begun in the background has its file in place.
    static void wait_for_saves();
    // The warnings of the saves that failed since the last call, in order; `wait_for_saves` first.
    static std::vector<std::string> take_save_warnings();
    // Returns once every save begun in the background is over, the cache it wrote freed too.
    static void wait_for_saves_and_frees();
    // The document as save writes it for `rootdir` (none: every key as the run knows it).
    std::string render(const std::string& rootdir = {}) const;

    // With `outcomes`, also records each test's outcome as `record_timing_outcomes` does, in the
    // same look-up of its entry.
    void merge_timings(const std::vector<TestTiming>& timings, std::uint32_t max_age, bool outcomes = false);
    void record_timing_outcomes(const std::vector<TestTiming>& timings);
    TextSet last_failed_ids() const;
    // Drops the timings of tests not in the list (an empty list drops all).
    void invalidate(const std::vector<TestItemPtr>& items);
    // Drops module entries (and their tests' timings) whose file can no longer be examined; the
    // files of `present` (found by a walk a moment ago) are taken as there.
    void invalidate_modules(const std::vector<std::string>& present = {});
    // Drops the timings of tests of `module_path` that the module no longer holds.
    void forget_missing_tests(std::string_view module_path, const std::vector<TestItemPtr>& items);
    // (items with a cached duration, sum of those durations); the longest of them into `longest`
    // when given (0 when none is timed).
    std::pair<std::uint64_t, double> sum_and_count(const std::vector<TestItemPtr>& items,
                                                   double* longest = nullptr) const;
    // The longest first: timed groups by their cached total, before the untimed ones, by their size.
    // Each group's `estimate_ms` is set: its cached total, or where none of its tests is timed,
    // `first_run_ms` (the pre-scan's estimate, by module path) where given.
    void sort_groups(std::vector<ModuleGroup>& groups,
                     const std::unordered_map<std::string, double>* first_run_ms = nullptr) const;
    std::optional<std::uint64_t> suggested_timeout_secs(const TestItem& item, double multiplier) const;
    // The stored items of the module when its entry carries exactly this stamp and fixture digest.
    std::optional<std::vector<TestItemPtr>> cached_module_items(std::string_view module_path, const FileStamp& stamp,
                                                                std::string_view fixtures = {}) const;
    // Stores the freshly collected items under the stamp and fixture digest; without a stamp (the
    // items may not be reused) any entry of the module is dropped instead. Either way it also
    // forgets the timings of tests the module no longer holds.
    void update_module_cache(std::string_view module_path, const std::vector<TestItemPtr>& items,
                             const std::optional<FileStamp>& stamp, std::string_view fixtures = {});
    // Drops the module entries of tests the run found gone (`TestTiming::stale_item`), so that the
    // next run collects those modules afresh.
    void drop_stale_modules(const std::vector<TestTiming>& timings);

    // The file's stamp; none when its metadata cannot be read or a time lies before the epoch.
    static std::optional<FileStamp> file_stamp(const std::string& path);
    static std::string file_path(const std::string& rootdir);

    // What starting the workers of a parallel phase took, side by side (from their start to their
    // first answer, the first test's own time left out), averaged over the runs that measured it;
    // none until one did. The automatic plan weighs it against the run's estimate.
    std::optional<double> worker_start_ms() const noexcept { return worker_start_ms_; }
    void record_worker_start(double ms);
    // What a run learnt when its workers had started before it could time them: the start took at
    // most `ms`. Lowers the kept figure (none kept: the assumed one) towards it, else changes nothing.
    void record_worker_start_at_most(double ms);
    // The workers the last automatic plan ran its tests on (0: all in one process); none until an
    // automatic run recorded it. A run that expects workers again starts them while it collects.
    std::optional<std::uint64_t> automatic_workers() const noexcept { return automatic_workers_; }
    void record_automatic_workers(std::uint64_t workers);
    // What earlier runs measured of the costs per test beyond the tests' own times, each figure
    // averaged over the runs that measured it (half the weight to the latest).
    const MeasuredCosts& costs() const noexcept { return costs_; }
    void record_costs(const MeasuredCosts& measured);
    // The same two figures per worker count, as the phases on that many workers measured them
    // (`start_at_most`: the start is a bound, which only lowers the kept figure).
    const CostsByWorkers& costs_by_workers() const noexcept { return by_workers_; }
    void record_count_costs(std::uint64_t workers, std::optional<double> start_ms, bool start_at_most,
                            std::optional<double> worker_test_ms);

    bool dirty() const noexcept { return dirty_ || modules_.changed(); }
    std::uint32_t version() const noexcept { return version_; }
    const TextMap<CacheEntry>& timings() const noexcept { return timings_; }
    const TextMap<ModuleCacheEntry>& modules() const noexcept { return modules_.entries(); }
    // Collection's part, for collection to read and update. Whoever stores a module's items there
    // also forgets the timings of tests it no longer holds (forget_missing_tests).
    collect::ModuleCache& module_cache() noexcept { return modules_; }
    const CacheEntry* entry(std::string_view node_id) const;

private:
    // Drops the timing entries of the module, but those in `keep` when it is given; true when any
    // went.
    bool drop_module_timings(std::string_view module_path, const std::unordered_set<std::string_view>* keep);
    void forget_module_index() noexcept { by_module_.forget(); }
    void record_outcome(CacheEntry& entry, OutcomeKind outcome);

    std::uint32_t version_ = kVersion;
    TextMap<CacheEntry> timings_;
    collect::ModuleCache modules_;
    std::optional<double> worker_start_ms_;
    std::optional<std::uint64_t> automatic_workers_;
    MeasuredCosts costs_;
    CostsByWorkers by_workers_;
    bool dirty_ = false;
    bool stamp_kept_ = false;  // the collector stamp beside the file is this build's already
    ModuleIndex by_module_;
};

// The cache of one run, read on a thread of its own from set-up on: a large file is parsed while
// discovery and the pre-scan go ahead, and the first question waits for it. The run asks before
// any project code is imported, which must never find a thread of the run's own beside it.
class LoadingCache {
public:
    // An empty cache; nothing to wait for.
    LoadingCache() = default;
    // Starts reading the cache of the root directory.
    static LoadingCache start(std::string rootdir);

    // The cache, once read. Waiting does not change what the cache holds, so a const holder may wait.
    TestCache& get();
    const TestCache& get() const;

private:
    mutable std::future<TestCache> pending_;  // waited for when dropped, should nothing ask
    mutable TestCache cache_;
};

}  // namespace vornale::execution
