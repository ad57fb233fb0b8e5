// Strict mode at the start of selection: abort the run on any violation, or set apart the tests
// that break a rule so that execution reports them as failing.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/types/exit.hpp"
#include "core/types/item.hpp"
#include "core/types/strict.hpp"
#include "core/types/violation.hpp"

namespace vornale::pipeline {

struct PipelineShared;

struct StrictOutcome {
    std::vector<TestItemPtr> run_items;
    std::vector<TestItemPtr> strict_items;
    std::vector<strict::StrictViolation> violations;
    std::vector<std::string> suite_lines;
};

// An exit status when strict mode aborted the run (its section already printed).
std::variant<StrictOutcome, ExitCode> apply_strict_mode(const PipelineShared& shared, std::vector<TestItemPtr> items,
                                                        std::vector<RawViolation> raw);

}  // namespace vornale::pipeline
