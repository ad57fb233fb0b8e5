// The selection of pre-scanned files before any import.
#include <algorithm>

#include <fmt/format.h>

#include "discovery/filter.hpp"
#include "discovery/prescan.hpp"

namespace vornale::discovery::filter {

std::string candidate_id(std::string_view path, const PrescanItem& item) {
    if (item.class_name) return fmt::format("{}::{}::{}", path, *item.class_name, item.name);
    return fmt::format("{}::{}", path, item.name);
}

bool file_matches_node_ids(std::span<const PrescanItem> items, std::string_view path, const PreImportTargets& targets) {
    // `given` decides, not whether the prepared lists are empty: targets that all failed to
    // compile must match no file.
    if (!targets.given) return true;
    for (const auto& item : items) {
        std::string candidate = candidate_id(path, item);
        // Compared both ways because a pre-scanned candidate has no parameter id: `t.py::test_a`
        // must keep the file for the target `t.py::test_a[1]`.
        if (targets.literal.matches(candidate, true)) return true;
        for (const auto& m : targets.globs)
            if (m.glob.matches(candidate)) return true;
    }
    return false;
}

bool file_matches_node_ids(std::span<const PrescanItem> items, std::string_view path,
                           std::span<const std::string> targets) {
    if (targets.empty()) return true;
    // Prepares the targets again on each call; for many files, prepare them once and use the other
    // overload.
    return file_matches_node_ids(items, path, prepare_pre_import_targets(targets));
}

bool file_matches_last_failed(std::span<const PrescanItem> items, std::string_view path, const FailedIndex& failed) {
    // No recorded failures select no file, the opposite of an empty target list above.
    if (failed.empty()) return false;
    for (const auto& item : items)
        if (failed.holds_or_parametrizes(candidate_id(path, item))) return true;
    return false;
}

}  // namespace vornale::discovery::filter
