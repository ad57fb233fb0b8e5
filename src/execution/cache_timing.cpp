// Timing questions and updates of the cache: merging a run, outcomes, estimates, ordering.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/threads/pieces.hpp"
#include "core/types/task_group.hpp"
#include "execution/cache.hpp"
#include "execution/numbers.hpp"

namespace vornale::execution {

namespace {

// A new time within this much of the kept one says nothing new for a plan: the kept one stays on
// disk, and a run whose times all stay within it (and which changes nothing else) writes nothing.
constexpr double kNoticeableMs = 1.0;
constexpr double kNoticeableShare = 0.25;

// Look-ups of the timings of this many tests or more are shared out among threads, at most this many.
constexpr std::size_t kLookupsPerPiece = 16 * 1024;
constexpr std::size_t kMaxLookupPieces = 8;

bool noticeably_different(double kept, double now) {
    return !(std::abs(now - kept) <= std::max(kNoticeableMs, kept * kNoticeableShare));
}

}  // namespace

void TestCache::merge_timings(const std::vector<TestTiming>& timings, std::uint32_t max_age, bool outcomes) {
    // Every entry ages by one, then the entries this run timed start again at 0: the same result as
    // ageing only the others, without a set of this run's node ids.
    for (auto& [id, entry] : timings_)
        if (entry.age < std::numeric_limits<std::uint32_t>::max()) ++entry.age;
    // A first run adds every test: one allocation of the table instead of a rehash at each doubling.
    // A table that holds as many already (a warm run) is not grown for tests it mostly has.
    if (timings_.size() < timings.size()) timings_.reserve(timings.size());
    // Each test's entry is looked up first, shared out on a large suite (the table does not change
    // meanwhile); the entries are then updated in the run's order. An entry stays where it is while
    // others are added.
    std::vector<CacheEntry*> kept(timings.size(), nullptr);
    auto look_up = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (auto it = timings_.find(timings[i].node_id.view()); it != timings_.end()) kept[i] = &it->second;
    };
    const std::size_t pieces = threads::piece_count(timings.size(), kLookupsPerPiece, kMaxLookupPieces);
    if (pieces == 1) {
        look_up(0, timings.size());
    } else {
        threads::run_pieces(pieces, [&](std::size_t k) {
            look_up(timings.size() * k / pieces, timings.size() * (k + 1) / pieces);
        });
    }
    bool changed = false;
    for (std::size_t i = 0; i < timings.size(); ++i) {
        const auto& t = timings[i];
        CacheEntry* entry = kept[i];
        if (!entry) {
            // New to the cache (or added by this run already, when the run timed it twice).
            entry = &timings_.try_emplace(t.node_id.str()).first->second;
            changed = true;
        } else if (entry->age != 1 || noticeably_different(entry->duration_ms, t.duration_ms)) {
            // Not timed by the run before, or timed differently now.
            changed = true;
        } else {
            // The same as kept, to the noise: what is kept stays.
            entry->age = 0;
            if (outcomes) record_outcome(*entry, t.outcome);
            continue;
        }
        entry->duration_ms = t.duration_ms;
        entry->age = 0;
        if (outcomes) record_outcome(*entry, t.outcome);
    }
    // What this run did not time has aged, and what aged too much goes.
    std::erase_if(timings_, [&](const auto& kv) {
        if (kv.second.age > 0) changed = true;
        return kv.second.age > max_age;
    });
    forget_module_index();
    if (changed) dirty_ = true;
}

void TestCache::record_outcome(CacheEntry& entry, OutcomeKind outcome) {
    if (entry.last_outcome != outcome) dirty_ = true;
    entry.last_outcome = outcome;
    if (outcome == OutcomeKind::Flaky && entry.flaky_count < std::numeric_limits<std::uint32_t>::max()) {
        ++entry.flaky_count;
        dirty_ = true;
    }
}

void TestCache::record_timing_outcomes(const std::vector<TestTiming>& timings) {
    for (const auto& t : timings) {
        auto it = timings_.find(t.node_id.view());
        if (it != timings_.end()) record_outcome(it->second, t.outcome);
    }
}

TextSet TestCache::last_failed_ids() const {
    TextSet out;
    for (const auto& [key, entry] : timings_) {
        if (!entry.last_outcome) continue;
        switch (*entry.last_outcome) {
            case OutcomeKind::Failed:
            case OutcomeKind::Error:
            case OutcomeKind::Timeout: out.insert(key); break;
            default: break;
        }
    }
    return out;
}

void TestCache::invalidate(const std::vector<TestItemPtr>& items) {
    TextSet keep;
    keep.reserve(items.size());
    for (const auto& item : items) keep.insert(item->node_id.str());
    auto before = timings_.size();
    std::erase_if(timings_, [&](const auto& kv) { return !keep.contains(kv.first); });
    if (timings_.size() != before) {
        forget_module_index();
        dirty_ = true;
    }
}

void TestCache::forget_missing_tests(std::string_view module_path, const std::vector<TestItemPtr>& items) {
    // A path that a node id's first "::" would not end where the path ends (it holds "::" or ends
    // in ":"): the index cannot answer for it, so every entry is looked at.
    if (module_path.find("::") != std::string_view::npos || module_path.ends_with(':')) {
        TextSet held;
        held.reserve(items.size());
        for (const auto& item : items) held.insert(item->node_id.str());
        auto before = timings_.size();
        std::erase_if(timings_, [&](const auto& kv) {
            std::string_view key = kv.first;
            return key.size() > module_path.size() + 1 && key.starts_with(module_path) &&
                   key.substr(module_path.size(), 2) == "::" && !held.contains(key);
        });
        if (timings_.size() != before) {
            forget_module_index();
            dirty_ = true;
        }
        return;
    }
    std::unordered_set<std::string_view> held;
    held.reserve(items.size());
    for (const auto& item : items) held.insert(item->node_id.view());
    if (drop_module_timings(module_path, &held)) dirty_ = true;
}

std::pair<std::uint64_t, double> TestCache::sum_and_count(const std::vector<TestItemPtr>& items,
                                                          double* longest) const {
    if (longest) *longest = 0.0;
    if (timings_.empty()) return {0, 0.0};
    struct Part {
        std::uint64_t count = 0;
        double sum = 0.0;
        double longest = 0.0;
    };
    auto sum_of = [&](std::size_t begin, std::size_t end) {
        Part part;
        for (std::size_t i = begin; i < end; ++i) {
            auto it = timings_.find(items[i]->node_id.view());
            if (it == timings_.end()) continue;
            ++part.count;
            const double ms = it->second.duration_ms;
            part.sum += ms;
            if (ms > part.longest) part.longest = ms;
        }
        return part;
    };
    // A large suite's look-ups are shared out: each is a walk to wherever the table keeps its entry,
    // which the calling thread would otherwise wait out a hundred thousand times.
    const std::size_t pieces = threads::piece_count(items.size(), kLookupsPerPiece, kMaxLookupPieces);
    Part total;
    if (pieces == 1) {
        total = sum_of(0, items.size());
    } else {
        std::vector<Part> parts(pieces);
        threads::run_pieces(pieces, [&](std::size_t k) {
            parts[k] = sum_of(items.size() * k / pieces, items.size() * (k + 1) / pieces);
        });
        for (const auto& part : parts) {
            total.count += part.count;
            total.sum += part.sum;
            total.longest = std::max(total.longest, part.longest);
        }
    }
    if (longest) *longest = total.longest;
    return {total.count, total.sum};
}

void TestCache::sort_groups(std::vector<ModuleGroup>& groups,
                            const std::unordered_map<std::string, double>* first_run_ms) const {
    struct Key {
        bool timed;
        double total;
        size_t items;
        size_t index;
    };
    std::vector<Key> keys(groups.size());
    auto key_of = [&](std::size_t i) {
        auto [count, sum] = sum_and_count(groups[i].items);
        keys[i] = {count > 0, sum, groups[i].items.size(), i};
        groups[i].estimate_ms = sum;
        if (count == 0 && first_run_ms) {
            const auto it = first_run_ms->find(groups[i].path);
            if (it != first_run_ms->end() && it->second > 0.0 && std::isfinite(it->second))
                groups[i].estimate_ms = it->second;
        }
    };
    std::size_t tests = 0;
    for (const auto& g : groups) tests += g.items.size();
    if (tests < kLookupsPerPiece || timings_.empty()) {
        for (std::size_t i = 0; i < groups.size(); ++i) key_of(i);
    } else {
        // As in sum_and_count, by whole groups; a group's pieces are never too small to share out.
        threads::for_each_index(groups.size(), std::max<std::size_t>(1, groups.size() * kLookupsPerPiece / tests), key_of,
                                kMaxLookupPieces);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.timed != b.timed) return a.timed;
        // NaN totals compare false both ways and so keep their input order.
        if (a.timed) return a.total > b.total;
        return a.items > b.items;
    });
    std::vector<ModuleGroup> sorted;
    sorted.reserve(groups.size());
    for (const auto& k : keys) sorted.push_back(std::move(groups[k.index]));
    groups = std::move(sorted);
}

std::optional<std::uint64_t> TestCache::suggested_timeout_secs(const TestItem& item, double multiplier) const {
    auto it = timings_.find(item.node_id.view());
    if (it == timings_.end()) return std::nullopt;
    double secs = std::ceil(multiplier * (it->second.duration_ms / 1000.0));
    auto whole = saturating_u64(secs);
    return whole == 0 ? 1 : whole;
}

}  // namespace vornale::execution
