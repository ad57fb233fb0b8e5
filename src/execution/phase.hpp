// What one phase of execution hands back: its timings and whether the failure limit stopped it.
#pragma once

#include <vector>

#include "execution/cache.hpp"

namespace vornale::execution {

struct PhaseResult {
    std::vector<TestTiming> timings;
    bool interrupted = false;

    void append(PhaseResult&& other) {
        timings.insert(timings.end(), std::make_move_iterator(other.timings.begin()),
                       std::make_move_iterator(other.timings.end()));
        interrupted = interrupted || other.interrupted;
    }
};

}  // namespace vornale::execution
