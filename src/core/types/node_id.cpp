/*
 * Builds a test's identity as one text and finds its module part again by searching for "::". Also
 * converts durations to and from JSON.
 */
#include "core/types/node_id.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vornale {

// The static empty string gives default-made values something to refer to that outlives the call.
const std::string& SharedStr::str() const noexcept {
    static const std::string empty;
    return text_ ? *text_ : empty;
}

NodeId NodeId::make(std::string_view module_path, std::string_view name, std::optional<std::string_view> param_id) {
    std::string text;
    // The twos count "::" and the brackets. An absent parameter adds nothing, while an empty one
    // adds "[]".
    text.reserve(module_path.size() + name.size() + 2 + (param_id ? param_id->size() + 2 : 0));
    text.append(module_path).append("::").append(name);
    if (param_id) text.append("[").append(*param_id).append("]");
    NodeId id;
    id.text_ = SharedStr(std::move(text));
    return id;
}

std::string_view NodeId::module_path() const noexcept {
    auto v = view();
    auto pos = v.find("::");
    // For "a.py::C::t" this is "a.py", a view into the id's own text.
    return pos == std::string_view::npos ? std::string_view() : v.substr(0, pos);
}

std::string NodeId::debug() const {
    return "NodeId(" + nlohmann::json(std::string(view())).dump() + ")";
}

void write_duration(nlohmann::ordered_json& out, DurationMs value) {
    // JSON has no NaN or infinity. The null written instead is refused by read_duration.
    if (std::isfinite(value))
        out = value;
    else
        out = nullptr;
}

std::expected<DurationMs, std::string> read_duration(const nlohmann::ordered_json& value) {
    if (!value.is_number()) return std::unexpected(std::string("expected a number for a duration"));
    return value.get<double>();
}

}  // namespace vornale
