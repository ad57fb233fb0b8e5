// Typo suggestions: the closest candidate name within a maximum edit distance.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale::discovery::edit_distance {

// Insertions, deletions and substitutions of Unicode characters (not bytes), each costing one.
std::size_t levenshtein(std::string_view a, std::string_view b);

// The first candidate with the smallest distance not above `max_distance`; none otherwise.
template <class Range>
std::optional<std::string> closest_match(std::string_view name, const Range& candidates, std::size_t max_distance) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const auto& candidate : candidates) {
        std::string_view c(candidate);
        std::size_t d = levenshtein(name, c);
        if (d > max_distance) continue;
        if (!best || d < best_distance) {
            best = std::string(c);
            best_distance = d;
        }
    }
    return best;
}

}  // namespace vornale::discovery::edit_distance
