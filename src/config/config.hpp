// The merged run configuration: built-in defaults, then [tool.vornale], then the command line.
// Built only by loading and merging; read everywhere afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include "config/enums.hpp"
#include "core/types/node_id.hpp"

namespace vornale::config {

struct PathConfig {
    std::vector<std::string> paths{"."};
    std::vector<std::string> testpaths;
    std::vector<std::string> python_files{"test_*.py", "*_test.py"};
    std::vector<std::string> norecursedirs{".git", "__pycache__", ".venv", "venv", ".tox", "dist", "build", "node_modules"};
    bool use_gitignore = true;
};

struct MarkerConfig {
    std::vector<std::string> names;
    std::vector<std::string> undescribed;
    std::optional<StrictMode> strict;
};

struct FilterConfig {
    std::vector<NodeId> node_ids;
    std::optional<std::string> affected;
    std::string affected_base = "HEAD";
    bool explicit_targets = false;
    ScheduleStrategy schedule = ScheduleStrategy::LongestFirst;
    std::optional<FailedMode> failed;
};

// TOML values are kept in their JSON image (dates as their TOML text, non-finite floats as null),
// which is what both the Python side and the worker tasks receive.
using TomlValue = nlohmann::ordered_json;

struct FeatureConfig {
    std::vector<std::string> plugins;
    std::map<std::string, TomlValue> plugin_settings;
    std::string async_backend = "asyncio";
    std::map<std::string, std::map<std::string, TomlValue>> plugin_cli_values;
    std::uint32_t cache_max_age = 50;
    bool cov = false;
    std::optional<CovReportFormat> cov_report;
};

// One entry of a doctest scope or skip list, relative to the root directory, kept as written.
namespace scope_entry {
struct Directory { std::string path; friend bool operator==(const Directory&, const Directory&) = default; };  // ends in "/"
struct File { std::string path; friend bool operator==(const File&, const File&) = default; };            // ends in ".py"
struct Symbol {
    std::string path, name;
    friend bool operator==(const Symbol&, const Symbol&) = default;
};
struct Member {
    std::string path, owner, name;
    friend bool operator==(const Member&, const Member&) = default;
};
}  // namespace scope_entry
using ScopeEntry = std::variant<scope_entry::Directory, scope_entry::File, scope_entry::Symbol, scope_entry::Member>;

// The text the user wrote for an entry.
std::string render_entry(const ScopeEntry& entry);

// "public", or an explicit list of entries (possibly empty).
struct DoctestScopePublic { friend bool operator==(const DoctestScopePublic&, const DoctestScopePublic&) = default; };
using DoctestScope = std::variant<DoctestScopePublic, std::vector<ScopeEntry>>;

// [tool.vornale.doctest]
struct DoctestConfig {
    std::optional<DoctestScope> scope;
    std::vector<ScopeEntry> skip;
};

namespace execution_mode {
struct Auto { friend bool operator==(const Auto&, const Auto&) = default; };
struct Workers { std::uint64_t count = 1; friend bool operator==(const Workers&, const Workers&) = default; };
struct Serial { friend bool operator==(const Serial&, const Serial&) = default; };
struct Debug { bool always = false; friend bool operator==(const Debug&, const Debug&) = default; };
}  // namespace execution_mode
using ExecutionMode = std::variant<execution_mode::Auto, execution_mode::Workers, execution_mode::Serial,
                                   execution_mode::Debug>;

struct Config {
    std::string rootdir;
    PathConfig paths;
    MarkerConfig markers;
    FilterConfig filter;
    FeatureConfig features;
    std::shared_ptr<const DoctestConfig> doctest;  // absent: doctests are off

    ExecutionMode execution = execution_mode::Auto{};
    std::uint64_t maxfail = 0;
    std::optional<std::uint64_t> timeout;
    std::optional<double> timeout_multiplier;
    std::uint64_t retries = 0;
    std::uint64_t retries_delay = 0;
    // What starting the workers costs, when the project fixes it; otherwise runs measure it.
    std::optional<double> spawn_overhead_ms;
    std::uint64_t min_parallel_tests = 100;
    std::uint8_t auto_arrange = 70;
    std::uint64_t inspect_timeout = 30;
    std::optional<std::uint64_t> durations;
    bool show_locals = false;
    bool show_internals = false;
    bool collection_profile = false;
    TbStyle tb = TbStyle::Detail;
    Verbosity verbosity = Verbosity::Normal;
    ColorMode color = ColorMode::Auto;
    KeepTmpMode keep_tmp = KeepTmpMode::Cleanup;
};

}  // namespace vornale::config
