// Plugin loading on the fixture session: the plugin registry, deferred activation, the plugins'
// fixture homes, and the command-line options plugins declare.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "config/cli/plugin.hpp"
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

// Puts the root directory and the import roots of the test paths on `sys.path`, as the run does
// before importing tests, so that a plugin module inside the project can be imported earlier.
py::Result<void> add_project_import_roots(const std::string& rootdir, const std::vector<std::string>& paths);

// Imports each plugin and reads the command-line options its configuration type declares. A plugin
// that cannot be imported or declares nothing is skipped; any other Python error is returned.
py::Result<config::PluginCliMap> discover_plugin_cli(const std::vector<std::string>& plugins,
                                                     const std::map<std::string, config::TomlValue>& settings);

// Compact JSON of a map of TOML values; nullopt when it cannot be written (invalid UTF-8).
std::optional<std::string> settings_json(const std::map<std::string, config::TomlValue>& settings);
std::optional<std::string> cli_values_json(const config::PluginValueMap& values);

}  // namespace vornale::bridge
