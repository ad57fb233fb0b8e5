// Placeholders for services whose real implementation lands with its own subsystem. Each owner
// deletes its entries here when the real one exists. Nothing here is user-visible behaviour.
#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "core/pipeline/mod.hpp"
#include "core/py/py.hpp"
#include "discovery/stdlib_names.hpp"
#include "inspect/app.hpp"
#include "report/session.hpp"

namespace vornale {

namespace inspect {
std::expected<void, std::string> run(const config::cli::InspectArgs&, const config::Config&) {
    return std::unexpected(std::string("the inspector is not available in this build"));
}
}  // namespace inspect

}  // namespace vornale

#include "bridge/plugins.hpp"

namespace vornale {



namespace bridge {
py::Result<void> load_plugins(const FixtureSession&, const config::FeatureConfig&) {
    return std::unexpected(py::Error::runtime_error("plugin loading is not built yet"));
}
py::Result<void> activate_deferred_plugins(const FixtureSession&, const config::FeatureConfig&) {
    return std::unexpected(py::Error::runtime_error("plugin activation is not built yet"));
}
std::expected<std::vector<PluginFixtureHome>, CollectError> plugin_fixture_homes(const config::FeatureConfig&) {
    return std::unexpected(CollectError::message("plugin fixture homes are not built yet"));
}
}  // namespace bridge


}  // namespace vornale
