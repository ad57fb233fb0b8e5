#pragma once

#include <optional>
#include <string>

namespace vornale::query {

// Whether answering the query needs the Python session (fixtures, plugins, or an expression that
// refers to data only Python has).
bool needs_python(const std::string& resource, const std::optional<std::string>& expression);

}  // namespace vornale::query
