// Plugin loading on the fixture session: the plugin registry, deferred activation and the
// plugins' fixture homes.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/py/error.hpp"
#include "core/types/outcome.hpp"

namespace vornale::config {
struct FeatureConfig;
}

namespace vornale::bridge {

class FixtureSession;

// Where one activated plugin's fixtures come from.
struct PluginFixtureHome {
    std::string plugin_module;
    std::string anchor_dir;
    std::string namespace_;
    std::vector<std::string> autouse;
};

// `plugin_loader.load_plugins(names, settings)`; the answer becomes the session's `_plugin_registry`.
py::Result<void> load_plugins(const FixtureSession& session, const config::FeatureConfig& features);
// `plugin_loader.activate_deferred_plugins(registry, settings_json, cli_values_json)`.
py::Result<void> activate_deferred_plugins(const FixtureSession& session, const config::FeatureConfig& features);
// `plugin_loader.plugin_fixture_homes(activated_modules=..., plugin_settings=...)`.
std::expected<std::vector<PluginFixtureHome>, CollectError> plugin_fixture_homes(const config::FeatureConfig& features);

}  // namespace vornale::bridge
