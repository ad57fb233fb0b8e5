// Root-directory discovery, loading of [tool.vornale] over the built-in defaults, and the merges
// of command-line values over the loaded configuration.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/cli/command.hpp"
#include "config/config.hpp"

namespace vornale::config {

// The nearest directory, from the start (or the current directory) upward, holding
// pyproject.toml, setup.cfg or tox.ini; the start itself when there is none. Never fails.
std::string find_rootdir(const std::optional<std::string>& start);

// Whether [tool.vornale] of the root's pyproject.toml lists at least one plugin. Never fails.
bool has_plugins_configured(const std::string& rootdir);

// Defaults, then the root's [tool.vornale]; the refusal's "{path}: {error}" text for a table that
// must be refused. A file that is not UTF-8 or not TOML gives a warning and the defaults.
std::expected<Config, std::string> try_load(const std::string& rootdir);

// Like `try_load`, with a refusal printed as "error: {path}: {error}" on standard error (after what
// Python and C++ hold in their buffers) and returned as nothing; the caller ends with status 4.
std::optional<Config> load(const std::string& rootdir);

// (names, undescribed) of the `markers` entries.
std::pair<std::vector<std::string>, std::vector<std::string>> parse_marker_descriptions(
    const std::vector<std::string>& entries);
std::vector<std::string> resolve_testpaths(const std::vector<std::string>& entries, const std::string& rootdir);

// Relative paths joined onto the root directory; absolute ones as written.
std::vector<std::string> merge_paths(const std::vector<std::string>& paths, const std::string& rootdir);
std::vector<NodeId> canonicalize_node_ids(const std::vector<NodeId>& ids, const std::string& rootdir);
// The file parts of the literal node ids.
std::unordered_set<std::string> source_files(const FilterConfig& filter);

Config merge_run_args(Config config, const cli::RunArgs& args);
Config merge_debug_args(Config config, const cli::DebugArgs& args);
Config merge_query_args(Config config, const cli::QueryArgs& args);

}  // namespace vornale::config
