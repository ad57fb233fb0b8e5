// Reading the records of a JSON file of the run's own with simdjson's on-demand reader: each
// record's members by the names it knows, checked as they go. The rules the library leaves to its
// callers are kept here: a key given twice inside one record (or anywhere inside a member the
// record does not know) refuses the record.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "core/types/item.hpp"

namespace vornale::json_record {

namespace od = simdjson::ondemand;

// Members of values a record does not know are read through to this depth, no deeper.
inline constexpr int kMaxDepth = 512;

// A value read through for its syntax and its repeated keys, and dropped.
inline bool sound(od::value value, int depth = 0) {
    if (depth > kMaxDepth) return false;
    od::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
        case od::json_type::object: {
            od::object object;
            if (value.get_object().get(object)) return false;
            std::vector<std::string_view> names;
            for (auto result : object) {
                od::field member;
                std::string_view name;
                if (std::move(result).get(member) || member.unescaped_key().get(name)) return false;
                if (std::find(names.begin(), names.end(), name) != names.end()) return false;
                names.push_back(name);
                if (!sound(member.value(), depth + 1)) return false;
            }
            return true;
        }
        case od::json_type::array: {
            od::array array;
            if (value.get_array().get(array)) return false;
            for (auto element : array) {
                od::value v;
                if (std::move(element).get(v) || !sound(v, depth + 1)) return false;
            }
            return true;
        }
        case od::json_type::string: return !value.get_string().error();
        case od::json_type::number: return !value.get_double().error();
        case od::json_type::boolean: return !value.get_bool().error();
        case od::json_type::null: {
            bool null = false;
            return !value.is_null().get(null) && null;
        }
    }
    return false;
}

// The members of a record by the names it knows, as bits; nullopt when the value is no object, a
// name comes twice, or a member it does not know is unsound. `field(index, value)` reads the member
// named names[index].
template <std::size_t N, class Field>
std::optional<std::uint32_t> fields(od::value value, const std::array<std::string_view, N>& names, Field field) {
    od::object object;
    if (value.get_object().get(object)) return std::nullopt;
    std::uint32_t seen = 0;
    std::vector<std::string_view> others;
    for (auto result : object) {
        od::field member;
        std::string_view name;
        if (std::move(result).get(member) || member.unescaped_key().get(name)) return std::nullopt;
        const auto known = std::find(names.begin(), names.end(), name);
        if (known == names.end()) {
            if (std::find(others.begin(), others.end(), name) != others.end()) return std::nullopt;
            others.push_back(name);
            if (!sound(member.value())) return std::nullopt;
            continue;
        }
        const auto index = static_cast<std::size_t>(known - names.begin());
        if (seen & (1u << index)) return std::nullopt;
        seen |= 1u << index;
        if (!field(index, member.value())) return std::nullopt;
    }
    return seen;
}

inline bool all_of(std::optional<std::uint32_t> seen, std::uint32_t required) {
    return seen && (*seen & required) == required;
}

// Any JSON number as a double: an integer too large for 64 bits reads as the nearest double.
inline bool number(od::value value, double& out) {
    od::json_type type;
    if (value.type().get(type) || type != od::json_type::number) return false;
    return !value.get_double().get(out) && std::isfinite(out);
}

// A non-negative integer no larger than T holds: no sign, fraction or exponent.
template <class T>
bool unsigned_field(od::value value, T& out) {
    std::uint64_t n = 0;
    if (value.get_uint64().get(n) || n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
}

inline bool text_value(od::value value, std::string& out) {
    std::string_view view;
    if (value.get_string().get(view)) return false;
    out.assign(view);
    return true;
}

template <class Element>
bool list(od::value value, Element element) {
    od::array array;
    if (value.get_array().get(array)) return false;
    for (auto result : array) {
        od::value v;
        if (std::move(result).get(v) || !element(v)) return false;
    }
    return true;
}

// A list of two-text lists.
inline bool pair_list(od::value value, std::vector<DepPair>& out) {
    return list(value, [&](od::value pair) {
        std::string texts[2];
        std::size_t count = 0;
        const bool read = list(pair, [&](od::value e) { return count < 2 && text_value(e, texts[count++]); });
        if (!read || count != 2) return false;
        out.emplace_back(std::move(texts[0]), std::move(texts[1]));
        return true;
    });
}

}  // namespace vornale::json_record
