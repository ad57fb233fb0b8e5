// Whether an import of a test file collected exactly what its pre-scan read.
#pragma once

#include <span>

#include "core/types/item.hpp"
#include "discovery/prescan.hpp"

namespace vornale::collect {

// True when the collected items are the pre-scan's tests, one item per test or one per case of a
// parametrized test, each with the marks the pre-scan read for it (its own, its class's, the
// module's). Only then may the items stand in for importing the same content again: any test,
// case or mark the pre-scan did not read means the file's text does not tell its tests.
bool import_confirms_prescan(std::span<const TestItemPtr> items, const discovery::prescan_result::Tests& prescan);

}  // namespace vornale::collect
