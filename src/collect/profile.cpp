/*
 * Turns the per-file timings of a collection into report text. Microseconds are summed as integers
 * and only then converted to milliseconds; what the prescan and collection sums do not cover
 * becomes the "other" line. Below the totals come up to five of the slowest files, left out when
 * no file took any time.
 */
#include "collect/profile.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace vornale::collect {

namespace {

// printf rounds the exact binary value to the nearest decimal, ties to even, which is the
// rounding the report promises; fixed-precision formatting elsewhere may differ on exact ties.
std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// A zero total gives 0 percent instead of a division by zero.
double share(double part, double total) { return total > 0 ? part / total * 100.0 : 0.0; }

void part_line(std::string& out, const char* label, double ms, double total) {
    out += label;
    out += fixed(ms, 0) + "ms (" + fixed(share(ms, total), 1) + "%)\n";
}

}  // namespace

std::string format_collection_profile(const CollectionProfile& profile) {
    std::uint64_t prescan_sum = 0;
    std::uint64_t collection_sum = 0;
    for (const auto& f : profile.files) {
        prescan_sum += f.prescan_us;
        collection_sum += f.collection_us;
    }
    const double total = static_cast<double>(profile.total_us) / 1000.0;
    const double prescan = static_cast<double>(prescan_sum) / 1000.0;
    const double collection = static_cast<double>(collection_sum) / 1000.0;
    // With 200000 us in total, 50000 of prescan and 120000 of collection, 30 ms are left here and
    // print as 15.0%.
    const double other = total - prescan - collection;

    std::string out;
    out += "Collection profile (" + std::to_string(profile.files.size()) + " files, " + fixed(total, 0) + "ms total):\n";
    part_line(out, "  prescan:    ", prescan, total);
    part_line(out, "  collection: ", collection, total);
    part_line(out, "  other:      ", other, total);

    const auto lazy = static_cast<std::size_t>(
        std::count_if(profile.files.begin(), profile.files.end(), [](const FileProfile& f) { return f.lazy; }));
    if (lazy != 0)
        out += "  lazy: " + std::to_string(lazy) + " files skipped, eager: " +
               std::to_string(profile.files.size() - lazy) + " files imported\n";
    if (profile.files.empty()) return out;

    // References are sorted, so the profile keeps its own order and no path is copied.
    std::vector<std::reference_wrapper<const FileProfile>> order(profile.files.begin(), profile.files.end());
    auto sum = [](const FileProfile& f) { return f.prescan_us + f.collection_us; };
    // Stable, so files with equal times keep the profile's order.
    std::stable_sort(order.begin(), order.end(),
                     [&](const FileProfile& a, const FileProfile& b) { return sum(a) > sum(b); });
    // The front holds the largest sum, so zero here means every file is at zero.
    if (sum(order.front()) == 0) return out;

    out += "\nSlowest files:\n";
    for (std::size_t i = 0; i < std::min<std::size_t>(5, order.size()); ++i) {
        const FileProfile& f = order[i];
        const double ms = static_cast<double>(sum(f)) / 1000.0;
        out += "  " + f.path + "    " + fixed(ms, 0) + "ms (" + fixed(share(ms, total), 1) + "%)\n";
    }
    return out;
}

}  // namespace vornale::collect
