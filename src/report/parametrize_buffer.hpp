// The cases of one parametrised function, held back at normal verbosity until the function's
// last case has ended.
#pragma once

#include <tuple>
#include <vector>

#include "core/types/item.hpp"
#include "core/types/outcome.hpp"

namespace vornale::report {

struct ParametrizeBuffer {
    struct Case {
        TestItem item;
        TestOutcome outcome;
        DurationMs duration = 0;
    };
    SharedStr fn_name;
    std::vector<Case> cases;

    void push(TestItem item, TestOutcome outcome, DurationMs duration) {
        cases.push_back(Case{std::move(item), std::move(outcome), duration});
    }
};

}  // namespace vornale::report
