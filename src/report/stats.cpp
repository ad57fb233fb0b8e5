#include "report/stats.hpp"

#include <algorithm>
#include <numeric>

namespace vornale::report {

void RunStats::collect_tips(std::string_view node_id, std::span<const LineNo> lines) {
    if (lines.empty()) return;
    auto sep = node_id.find("::");
    std::string_view file = sep == std::string_view::npos ? std::string_view() : node_id.substr(0, sep);
    SharedStr shared = !tips.empty() && tips.back().file.view() == file ? tips.back().file : SharedStr(file);
    for (LineNo line : lines) tips.push_back(TipLine{shared, static_cast<std::int64_t>(line)});
}

namespace {

// Selects the k largest keys without sorting the whole list, then orders just those k.
template <class T, class Key>
std::vector<T> top_n_by_key(const std::vector<T>& entries, std::size_t n, Key key) {
    if (n == 0 || entries.empty()) return {};
    std::size_t k = std::min(n, entries.size());
    std::vector<std::size_t> idx(entries.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    // NaN keys compare as neither greater nor smaller; the comparator stays a strict weak order
    // only for finite keys, so NaN is ranked below everything to keep the algorithms well-defined.
    auto greater = [&](std::size_t a, std::size_t b) {
        double ka = key(entries[a]), kb = key(entries[b]);
        bool na = ka != ka, nb = kb != kb;
        if (na || nb) return !na && nb;
        return ka > kb;
    };
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k - 1), idx.end(), greater);
    std::sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), greater);
    std::vector<T> out;
    out.reserve(k);
    for (std::size_t i = 0; i < k; ++i) out.push_back(entries[idx[i]]);
    return out;
}

}  // namespace

std::vector<TimingEntry> RunStats::slowest(std::size_t n) const {
    return top_n_by_key(timings, n, [](const TimingEntry& e) { return e.duration_ms; });
}

std::vector<FixtureTimingEntry> RunStats::slowest_fixtures(std::size_t n) const {
    return top_n_by_key(fixture_timings, n,
                        [](const FixtureTimingEntry& e) { return e.total_setup_ms + e.total_teardown_ms; });
}

}  // namespace vornale::report
