#include "execution/cache.hpp"

#include "execution/arrange.hpp"
#include "execution/cache_json.hpp"

#include "collect/collector_stamp.hpp"
#include "core/files/cache_dir.hpp"
#include "core/files/read_regular.hpp"
#include "core/files/write_whole.hpp"
#include "core/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>


namespace vornale::execution {

namespace fs = std::filesystem;

namespace {

// With room to read ahead past the end: the parser reads the text where it is.
std::string read_file(const std::string& path, bool& ok) {
    auto text = files::read_regular_file_spread(path, std::size_t{2} << 20, files::kMaxReadBytes, cache_json::kReadAhead);
    ok = text.has_value();
    return ok ? std::move(*text) : std::string();
}

// The root directory as the document's keys are made relative to it: with its final separator.
std::string key_root(const std::string& rootdir) {
    std::string root = rootdir;
    if (!root.empty() && root.back() != '/') root.push_back('/');
    return root;
}

// Saves under way on threads of their own, and the threads that free what a finished save wrote.
// A save is over once its file is renamed into place: freeing a large suite's cache takes as long as
// writing it, and nothing waits for that but the next load. Whatever save is still running when the
// process ends (a run always waits for its own) is waited for then, never cut off; what is still
// being freed goes with the process.
struct BackgroundSaves {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::vector<std::thread> freeing;
    std::vector<std::string> warnings;  // of saves that failed, for the run to show

    std::vector<std::thread> take() {
        std::lock_guard lock(mutex);
        return std::exchange(threads, {});
    }
    std::vector<std::thread> take_freeing() {
        std::lock_guard lock(mutex);
        return std::exchange(freeing, {});
    }
    ~BackgroundSaves() {
        for (auto& t : take()) t.join();
        for (auto& t : take_freeing()) t.detach();
    }
};

BackgroundSaves& background_saves() {
    static BackgroundSaves saves;
    return saves;
}

}  // namespace

std::string TestCache::file_path(const std::string& rootdir) {
    return (fs::path(rootdir) / ".vornale_cache" / "timings.json").string();
}

std::optional<TestCache> TestCache::parse(std::string_view text, const std::string& rootdir,
                                          std::size_t readable_past_end) {
    auto doc = cache_json::read(text, key_root(rootdir), readable_past_end);
    if (!doc) return std::nullopt;
    TestCache cache;
    cache.version_ = doc->version;
    cache.timings_ = std::move(doc->timings);
    cache.modules_ = collect::ModuleCache(std::move(doc->modules));
    cache.worker_start_ms_ = doc->workers.start_ms;
    cache.by_workers_ = std::move(doc->workers.by_workers);
    cache.automatic_workers_ = doc->workers.automatic;
    cache.costs_ = doc->workers.costs;
    return cache;
}

void TestCache::record_worker_start(double ms) {
    if (!std::isfinite(ms) || ms < 0.0) return;
    // Half the weight to the latest run: a machine that got busier (or quieter) shows within a run
    // or two, one unlucky run does not swing the plan alone.
    const double blended = worker_start_ms_ ? (*worker_start_ms_ + ms) / 2.0 : ms;
    // Within a millisecond and a tenth of the kept figure, the plan it gives is the same.
    if (worker_start_ms_ && std::abs(blended - *worker_start_ms_) <= std::max(1.0, *worker_start_ms_ * 0.1)) return;
    worker_start_ms_ = blended;
    dirty_ = true;
}

void TestCache::record_worker_start_at_most(double ms) {
    if (!std::isfinite(ms) || ms < 0.0) return;
    // A bound above the kept figure (or above what is assumed while none is kept) tells nothing.
    if (!(ms < worker_start_ms_.value_or(kAssumedWorkerStartMs))) return;
    record_worker_start(ms);
}

namespace {

// Blends a new measurement into a kept figure, half the weight to the latest; true when the kept
// figure changed. Within a tenth of it (or `least`) the plan it gives is the same, and the file need
// not be written again for it.
bool blend_cost(std::optional<double>& kept, std::optional<double> measured, double least = 0.001) {
    if (!measured || !std::isfinite(*measured) || *measured < 0.0) return false;
    const double blended = kept ? (*kept + *measured) / 2.0 : *measured;
    if (kept && std::abs(blended - *kept) <= std::max(least, *kept * 0.1)) return false;
    kept = blended;
    return true;
}

}  // namespace

void TestCache::record_costs(const MeasuredCosts& measured) {
    bool changed = blend_cost(costs_.result_ms, measured.result_ms);
    changed = blend_cost(costs_.worker_test_ms, measured.worker_test_ms) || changed;
    changed = blend_cost(costs_.inprocess_test_ms, measured.inprocess_test_ms) || changed;
    // A run on workers measures what one process would pay a test at most: a worker runs it as one
    // process does, and the main process reads its result. A plan that stays on workers never
    // measures one process otherwise, and a figure kept from a slow run would hold it there.
    if (measured.worker_test_ms && measured.result_ms && costs_.inprocess_test_ms) {
        const double most = *measured.worker_test_ms + *measured.result_ms;
        if (std::isfinite(most) && most < *costs_.inprocess_test_ms)
            changed = blend_cost(costs_.inprocess_test_ms, most) || changed;
    }
    changed = blend_cost(costs_.lead_ms, measured.lead_ms, 1.0) || changed;
    changed = blend_cost(costs_.reimport_ms, measured.reimport_ms, 1.0) || changed;
    changed = blend_cost(costs_.longest_module_ms, measured.longest_module_ms, 1.0) || changed;
    changed = blend_cost(costs_.ready_lead_ms, measured.ready_lead_ms, 1.0) || changed;
    if (changed) dirty_ = true;
}

void TestCache::record_count_costs(std::uint64_t workers, std::optional<double> start_ms, bool start_at_most,
                                   std::optional<double> worker_test_ms) {
    if (workers < 2 || workers > kMostWorkersKept) return;
    if (start_ms && !(std::isfinite(*start_ms) && *start_ms >= 0.0)) start_ms.reset();
    if (worker_test_ms && !(std::isfinite(*worker_test_ms) && *worker_test_ms >= 0.0)) worker_test_ms.reset();
    auto found = by_workers_.find(workers);
    if (start_ms && start_at_most) {
        // A bound above the kept figure (or above what is assumed while none is kept) tells nothing.
        const double kept = found != by_workers_.end() && found->second.start_ms ? *found->second.start_ms
                                                                                   : kAssumedWorkerStartMs;
        if (!(*start_ms < kept)) start_ms.reset();
    }
    if (!start_ms && !worker_test_ms) return;
    if (found == by_workers_.end()) {
        // Room for a new count: the kept count farthest from it goes.
        if (by_workers_.size() >= kMostCountsKept) {
            auto farthest = by_workers_.begin();
            auto distance = [workers](std::uint64_t w) { return w > workers ? w - workers : workers - w; };
            for (auto it = by_workers_.begin(); it != by_workers_.end(); ++it)
                if (distance(it->first) >= distance(farthest->first)) farthest = it;
            by_workers_.erase(farthest);
        }
        found = by_workers_.emplace(workers, CountCosts{}).first;
        dirty_ = true;
    }
    bool changed = blend_cost(found->second.start_ms, start_ms, 1.0);
    changed = blend_cost(found->second.worker_test_ms, worker_test_ms) || changed;
    if (changed) dirty_ = true;
}

void TestCache::record_automatic_workers(std::uint64_t workers) {
    if (automatic_workers_ == workers) return;
    automatic_workers_ = workers;
    dirty_ = true;
}

TestCache TestCache::load(const std::string& rootdir) {
    // A run of this process may still be writing the file, or freeing what it wrote: no thread of
    // the run's own is left beside the project code of this one.
    wait_for_saves_and_frees();
    // Every run loads the cache (off the calling thread): the place to sweep what killed runs left.
    remove_cache_leftovers(rootdir);
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    std::string text = read_file(file_path(rootdir), ok);
    if (!ok) return empty();
    auto parsed = parse(text, rootdir, text.capacity() - text.size());
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    log::debug("_vornale::execution::cache", "timing cache loaded",
               {{"tests", std::to_string(parsed ? parsed->timings_.size() : 0)},
                {"bytes", std::to_string(text.size())},
                {"elapsed_ms", fmt::format("{:.3f}", elapsed.count())}});
    if (!parsed) return empty();
    // Items collected by another build of the collector are not reused.
    bool stamp_ok = false;
    std::string stamp = read_file(collect::collector_stamp_path(rootdir), stamp_ok);
    parsed->stamp_kept_ = stamp_ok && stamp == collect::collector_stamp();
    if (!parsed->stamp_kept_) parsed->modules_.clear();
    return std::move(*parsed);
}

std::string TestCache::render(const std::string& rootdir) const {
    return cache_json::write(version_, timings_, modules_.entries(), key_root(rootdir),
                             {worker_start_ms_, automatic_workers_, costs_, by_workers_});
}

namespace {

// What a run that could not write its cache says, having removed (or emptied) the file before it:
// that file still names the failures of an earlier run, and a `--lf` going by it would run tests
// that pass and call the run green while a test this run saw fail is never run. Removing a file
// takes no room, so it works on a full disk and under a file-size limit; emptying it needs only
// the file's own permission.
std::string unsaved(const std::string& rootdir, const std::string& reason) {
    const std::string path = TestCache::file_path(rootdir);
    const std::string shown = (fs::path(".vornale_cache") / "timings.json").string();
    int err = ::unlink(path.c_str()) == 0 ? 0 : errno;
    if (err != 0 && err != ENOENT && err != ENOTDIR && ::truncate(path.c_str(), 0) == 0) err = 0;
    if (err == 0 || err == ENOENT || err == ENOTDIR)
        return fmt::format("warning: could not save the timing cache {}: {}; no record of failed tests is kept, so the "
                           "next --lf runs every test\n",
                           shown, reason);
    return fmt::format("warning: could not save the timing cache {}: {}; nor remove the one before ({}), whose record "
                       "of failed tests is older than this run: remove it before using --lf\n",
                       shown, reason, std::strerror(err));
}

}  // namespace

std::optional<std::string> TestCache::save(const std::string& rootdir) const {
    if (!dirty()) return std::nullopt;
    auto made = files::make_cache_dir(rootdir);
    if (!made) return unsaved(rootdir, made.error());
    const fs::path dir = *made;
    // Written whole, so a reader never sees half a file. The collector stamp beside it is tiny and
    // advisory: a failure only means the next run collects afresh.
    const auto pieces = cache_json::write_pieces(version_, timings_, modules_.entries(), key_root(rootdir),
                                                 {worker_start_ms_, automatic_workers_, costs_, by_workers_});
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    if (auto written = files::write_whole_file((dir / "timings.json").string(), views); !written)
        return unsaved(rootdir, written.error());
    // Rewritten only when it changed: a run's last writes are on the way out of every run.
    if (!stamp_kept_) (void)files::write_whole_file(collect::collector_stamp_path(rootdir), collect::collector_stamp());
    return std::nullopt;
}

void TestCache::save_in_background(TestCache cache, std::string rootdir) {
    if (!cache.dirty()) return;
    struct Job {
        TestCache cache;
        std::string rootdir;
        void save() const {
            std::optional<std::string> warning;
            try {
                warning = cache.save(rootdir);
            } catch (const std::exception& e) {
                warning = unsaved(rootdir, e.what());
            }
            if (!warning) return;
            auto& saves = background_saves();
            try {
                std::lock_guard lock(saves.mutex);
                saves.warnings.push_back(std::move(*warning));
            } catch (const std::exception&) {
                // No room left even for the line: the file is dealt with all the same.
            }
        }
    };
    auto job = std::make_shared<const Job>(Job{std::move(cache), std::move(rootdir)});
    auto& saves = background_saves();
    try {
        std::lock_guard lock(saves.mutex);
        saves.threads.emplace_back([job, &saves]() mutable {
            job->save();
            // Freed on a thread of its own; without one to be had, here.
            try {
                std::lock_guard lock(saves.mutex);
                saves.freeing.emplace_back([freed = std::move(job)] {});
            } catch (const std::exception&) {
            }
        });
        return;
    } catch (const std::exception&) {
        // No thread to be had: written here and now.
    }
    job->save();
}

void TestCache::wait_for_saves() {
    for (auto& t : background_saves().take()) t.join();
}

std::vector<std::string> TestCache::take_save_warnings() {
    auto& saves = background_saves();
    std::lock_guard lock(saves.mutex);
    return std::exchange(saves.warnings, {});
}

void TestCache::wait_for_saves_and_frees() {
    wait_for_saves();
    for (auto& t : background_saves().take_freeing()) t.join();
}

LoadingCache LoadingCache::start(std::string rootdir) {
    LoadingCache loading;
    loading.pending_ = std::async(std::launch::async, [root = std::move(rootdir)] { return TestCache::load(root); });
    return loading;
}

const TestCache& LoadingCache::get() const {
    if (pending_.valid()) cache_ = pending_.get();
    return cache_;
}

TestCache& LoadingCache::get() { return const_cast<TestCache&>(std::as_const(*this).get()); }

const CacheEntry* TestCache::entry(std::string_view node_id) const {
    auto it = timings_.find(node_id);
    return it == timings_.end() ? nullptr : &it->second;
}

}  // namespace vornale::execution
