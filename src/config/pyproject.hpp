// The reader of [tool.vornale] and [tool.vornale.doctest] in pyproject.toml: typed fields, the
// retired-key check and every refusal worded with the key it concerns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace vornale::config::pyproject {

namespace auto_arrange {
// From an integer of 0 to 255; a boolean becomes Enabled instead.
struct Threshold { std::uint8_t value; };
struct Enabled { bool value; };
}  // namespace auto_arrange
using AutoArrangeToml = std::variant<auto_arrange::Threshold, auto_arrange::Enabled>;

// The table as written, before any defaults. An empty optional means that the key was absent, so
// serial = false remains distinct from no serial at all.
struct VornaleConfig {
    std::optional<std::vector<std::string>> testpaths;
    std::optional<std::vector<std::string>> python_files;
    std::optional<std::vector<std::string>> norecursedirs;
    std::optional<std::vector<std::string>> markers;
    std::optional<std::uint64_t> timeout;
    // The reader checks the value against the 32-bit limit before narrowing it, so a larger number
    // is refused, not wrapped.
    std::optional<std::uint32_t> cache_max_age;
    std::optional<std::uint64_t> min_parallel_tests;
    std::optional<double> timeout_multiplier;
    std::optional<double> spawn_overhead_ms;
    std::optional<StrictMode> strict;
    std::optional<WorkerCount> workers;
    std::optional<ScheduleStrategy> schedule;
    std::optional<FailedMode> failed;
    std::optional<TbStyle> tb;
    std::optional<Verbosity> verbosity;
    std::optional<std::uint64_t> maxfail;
    std::optional<std::uint64_t> durations;
    std::optional<bool> serial;
    std::optional<ColorMode> color;
    std::optional<std::vector<std::string>> plugins;
    // Not optional: an absent key and an empty table look alike here. Keyed by the first-level
    // name, with the value in its JSON form.
    std::map<std::string, TomlValue> plugin_settings;
    std::optional<std::string> async_backend;
    std::optional<std::string> affected_base;
    std::optional<std::uint64_t> retries;
    std::optional<std::uint64_t> retries_delay;
    std::optional<KeepTmpMode> keep_tmp;
    std::optional<AutoArrangeToml> auto_arrange;
    std::optional<bool> show_locals;
    std::optional<bool> show_internals;
    std::optional<bool> use_gitignore;
    // Set whenever the table is present, even if it is empty.
    std::optional<DoctestConfig> doctest;
    std::optional<std::uint64_t> inspect_timeout;
};

// One refusal of either kind: parse_vornale_config produces Toml, check_no_legacy_keys produces
// LegacyKey.
struct ConfigError {
    struct Toml {
        std::string message;
        std::string key_path;  // empty: the problem is not under a key
    };
    struct LegacyKey {
        std::string key;
        std::string replacement;
    };
    std::variant<Toml, LegacyKey> error;

    // The message (and "in `{path}`" line) as shown after "error: {file}: ".
    std::string text() const;
};

// Valid TOML without the entry. An empty table is a different outcome: a VornaleConfig with
// nothing set.
struct NoTable {};
struct NotToml {
    // The parser's description, followed by the line and column where it stopped.
    std::string error;
};
using ParseOutcome = std::variant<VornaleConfig, NoTable, NotToml, ConfigError>;

std::optional<ConfigError> check_no_legacy_keys(std::string_view text);
ParseOutcome parse_vornale_config(std::string_view text);

}  // namespace vornale::config::pyproject
