// The timing and module cache: .vornale_cache/timings.json under the root directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/node_id.hpp"
#include "core/types/outcome.hpp"

namespace vornale::execution {

struct TestTiming {
    NodeId node_id;
    DurationMs duration_ms = 0;
    OutcomeKind outcome = OutcomeKind::Passed;
};

class TestCache {
public:
    static TestCache load(const std::string& rootdir);
};

}  // namespace vornale::execution
