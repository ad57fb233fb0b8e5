#pragma once

#include <optional>
#include <string>

#include "core/types/outcome.hpp"

namespace vornale::report::format {

// A fix hint for two well-known failure messages, or nothing.
std::optional<std::string> suggest_fix(const TestOutcome& outcome);

}  // namespace vornale::report::format
