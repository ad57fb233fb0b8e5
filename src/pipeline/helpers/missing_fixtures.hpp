// The collection error for tests that request fixtures nobody defines where they can see them.
#pragma once

#include <optional>
#include <vector>

#include "bridge/session.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"

namespace vornale::pipeline {

// "ERROR collecting tests" with one line per missing fixture (where it is defined when the test
// cannot see it, or the closest registered name); nothing when every request resolves. A failure
// of the look-up itself is its own error.
std::optional<CollectError> missing_fixtures_error(const bridge::FixtureSession& session,
                                                   const std::vector<TestItemPtr>& items);

}  // namespace vornale::pipeline
