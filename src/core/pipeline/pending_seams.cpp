// Placeholders for services whose real implementation lands with its own subsystem. Each owner
// deletes its entries here when the real one exists. Nothing here is user-visible behaviour.
#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "core/pipeline/mod.hpp"
#include "core/py/py.hpp"
#include "discovery/stdlib_names.hpp"
#include "report/session.hpp"

namespace vornale {


}  // namespace vornale
