// The phase check every step makes before its work.
#pragma once

#include <variant>

#include "pipeline/mod.hpp"

namespace vornale::pipeline {

template <class... Phases>
bool in_phase(const Pipeline& p) {
    return (std::holds_alternative<Phases>(p.phase) || ...);
}

}  // namespace vornale::pipeline
