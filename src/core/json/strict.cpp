/*
 * Parses in one pass with nlohmann's parser, whose callback tracks keys per object, and returns
 * the tree only after both error checks.
 */
#include "core/json/strict.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornale::json {

std::expected<nlohmann::ordered_json, std::string> parse_strict(std::string_view text) {
    using J = nlohmann::ordered_json;
    // One set per open object, innermost last: {"a":{"b":1},"b":2} passes, as the inner set is
    // popped before the outer b arrives.
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    auto callback = [&](int /*depth*/, J::parse_event_t event, J& parsed) {
        switch (event) {
            case J::parse_event_t::object_start: keys.emplace_back(); break;
            case J::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case J::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    J result = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    // The callback always keeps the value, so a discarded result means bad syntax, reported ahead
    // of a repeated key.
    if (result.is_discarded()) return std::unexpected(std::string("invalid JSON"));
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return result;
}

}  // namespace vornale::json
