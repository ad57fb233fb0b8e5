// Strict-mode checks.
#pragma once

#include <optional>
#include <string>

namespace vornale::collect::strict {

// Plain record of one violation, whose node id may be absent.
struct StrictViolation {
    std::optional<std::string> node_id;
    std::string code;
    std::string detail;
};

}  // namespace vornale::collect::strict
