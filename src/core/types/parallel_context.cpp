#include "core/types/parallel_context.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/colors.hpp"

namespace vornale {

std::string ParallelContext::fmt_line(bool color) const {
    std::vector<std::string> snapshot;
    if (running) {
        std::lock_guard lock(running->mutex);
        snapshot.assign(running->ids.begin(), running->ids.end());
    }
    std::string list;
    if (snapshot.empty()) {
        list = "(none)";
    } else {
        for (std::size_t i = 0; i < snapshot.size() && i < 3; ++i) {
            std::string_view id = snapshot[i];
            auto sep = id.rfind("::");
            if (sep != std::string_view::npos) id = id.substr(sep + 2);
            if (i) list += ", ";
            list += id;
        }
        if (snapshot.size() > 3) list = fmt::format("{} (+{} more)", list, snapshot.size() - 3);
    }
    return colors::color_dim(fmt::format("  worker #{} | concurrent: {}", worker, list), color);
}

}  // namespace vornale
