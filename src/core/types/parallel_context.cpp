/*
 * Builds the line that tells which worker produced a result and which tests were in flight then,
 * from a short sample taken under the set's lock.
 */
#include "core/types/parallel_context.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/colors.hpp"

namespace vornale {

std::pair<std::vector<std::string>, std::size_t> InFlightSet::sample(std::size_t most) const {
    // Held until the return value is built, so the names and the total describe the same moment.
    std::lock_guard lock(mutex);
    std::vector<std::string> some;
    for (const auto& id : ids) {
        if (some.size() >= most) break;
        some.push_back(id);
    }
    return {std::move(some), ids.size()};
}

std::string ParallelContext::fmt_line(bool color) const {
    constexpr std::size_t kShown = 3;
    auto [shown, all] = running ? running->sample(kShown) : std::pair<std::vector<std::string>, std::size_t>{};
    std::string list;
    if (shown.empty()) {
        list = "(none)";
    } else {
        for (std::size_t i = 0; i < shown.size() && i < kShown; ++i) {
            std::string_view id = shown[i];
            auto sep = id.rfind("::");
            if (sep != std::string_view::npos) id = id.substr(sep + 2);
            if (i) list += ", ";
            list += id;
        }
        // With five ids in flight, three are named and the list ends in "(+2 more)".
        if (all > kShown) list = fmt::format("{} (+{} more)", list, all - kShown);
    }
    return colors::color_dim(fmt::format("  worker #{} | concurrent: {}", worker, list), color);
}

}  // namespace vornale
