#include "discovery/edit_distance.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text/utf8.hpp"

namespace vornale::discovery::edit_distance {

namespace {

// Code points of UTF-8 text; a byte that does not start a valid sequence stands for itself.
std::vector<std::uint32_t> code_points(std::string_view s) {
    std::vector<std::uint32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = text::decode_at(s, i);
        out.push_back(d.invalid() ? static_cast<unsigned char>(s[i]) : d.cp);
        i += d.len;
    }
    return out;
}

}  // namespace

std::size_t levenshtein(std::string_view a, std::string_view b) {
    std::vector<std::uint32_t> x = code_points(a), y = code_points(b);
    if (x.size() < y.size()) std::swap(x, y);  // rows over the shorter text
    std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            std::size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        std::swap(prev, cur);
    }
    return prev[y.size()];
}

}  // namespace vornale::discovery::edit_distance
