// JSON parsing that refuses an object member given twice, at any depth. The core records' readers
// rely on it; nlohmann's own parser silently keeps the last duplicate.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vornale::json {

std::expected<nlohmann::ordered_json, std::string> parse_strict(std::string_view text);

}  // namespace vornale::json
