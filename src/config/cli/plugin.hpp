// Command-line options that plugins declare at run time: added to the top-level definition, read
// back per plugin module after a parse, recognised by hand when the first parse failed on them,
// and merged into the plugin settings.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/cli/parser.hpp"
#include "config/config.hpp"

namespace vornale::config {

enum class PluginValueType { Text = 0, Bool = 1, Int = 2, Float = 3 };

// One option a plugin declares; built by the bridge from the plugin's configuration type.
struct PluginCliOption {
    std::string name;  // the setting's name, underscores kept; the key its value is filed under
    std::string flag;  // "--{prefix}-{name with '-' for '_'}"
    std::string help;
    std::optional<std::string> env;
    std::optional<char> short_name;
    bool has_default = false;
    PluginValueType value_type = PluginValueType::Text;
};

// Plugin module name -> (option prefix, options in declared order). Only plugins with options.
using PluginCliMap = std::map<std::string, std::pair<std::string, std::vector<PluginCliOption>>>;
// Plugin module name -> option name -> value. Only plugins and options that received a value.
using PluginValueMap = std::map<std::string, std::map<std::string, TomlValue>>;

}  // namespace vornale::config

namespace vornale::config::cli::plugin {

// Appends one argument per plugin option to `def` itself (not to a subcommand).
parser::CommandDef add_plugin_args(parser::CommandDef def, const PluginCliMap& plugins);
// Reads the plugin values back from a parse against a definition extended with the same map.
PluginValueMap extract_plugin_values(const parser::Matches& matches, const PluginCliMap& plugins);

// The first prefix shared by two plugins, as the conflict message.
std::optional<std::string> validate_prefix_uniqueness(const PluginCliMap& plugins);
// A plugin long or short flag that a built-in option of `def` (or of its subcommands) already
// uses, worded like the prefix conflict.
std::optional<std::string> validate_builtin_collisions(const PluginCliMap& plugins, const parser::CommandDef& def);

// Hand recognition of the plugin options in an argument vector the parser refused.
PluginValueMap recognise_plugin_values(std::span<const std::string> argv, const PluginCliMap& plugins);
// The argument vector without the plugin options and their values.
std::vector<std::string> strip_plugin_flags(std::span<const std::string> argv, const PluginCliMap& plugins);
// Sets the values into the plugins' settings tables and keeps the map as the command-line values.
void merge_plugin_cli_values(Config& config, const PluginValueMap& values);

// Text to value by type; a malformed number gives nothing.
std::optional<TomlValue> typed_value(PluginValueType type, const std::string& text);

}  // namespace vornale::config::cli::plugin
