/*
 * Copies a TOML node into a JSON value of the same nesting, recursing through arrays and tables
 * until it reaches scalars.
 */
#include "config/toml_json.hpp"

#include <cmath>
#include <sstream>

namespace vornale::config {

std::string toml_text(const toml::node& node) {
    std::ostringstream os;
    // The visitor receives the node as its concrete type, so that type's own stream operator
    // writes the text.
    node.visit([&](const auto& value) { os << value; });
    return os.str();
}

TomlValue to_json(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return node.as_string()->get();
        case toml::node_type::integer: return node.as_integer()->get();
        case toml::node_type::floating_point: {
            double v = node.as_floating_point()->get();
            // JSON has no notation for NaN or infinity.
            return std::isfinite(v) ? TomlValue(v) : TomlValue(nullptr);
        }
        case toml::node_type::boolean: return node.as_boolean()->get();
        case toml::node_type::array: {
            // Created as an array up front, so an empty TOML array still gives an array; tables do
            // likewise.
            TomlValue out = TomlValue::array();
            for (const auto& element : *node.as_array()) out.push_back(to_json(element));
            return out;
        }
        case toml::node_type::table: {
            TomlValue out = TomlValue::object();
            for (const auto& [key, value] : *node.as_table()) out[std::string(key.str())] = to_json(value);
            return out;
        }
        default: return toml_text(node);
    }
}

}  // namespace vornale::config
