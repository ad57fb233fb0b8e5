// Fixture-declaration homes: `__fixtures__.py` files and package `__init__.py` files above the
// tests, registered with the Python fixture registry before the tests below them are imported.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/plugins.hpp"
#include "bridge/session.hpp"
#include "core/types/diagnostic.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "discovery/prescan_cache.hpp"

namespace vornale::discovery {
struct PrescanDeclaration;
}

namespace vornale::collect {

using bridge::PluginFixtureHome;

namespace home_origin {
struct Declared {
    std::optional<std::string> test_root;
    bool no_testpaths = false;
};
struct Plugin {
    std::string plugin_module;
    std::string namespace_;
    std::vector<std::string> autouse;
};
}  // namespace home_origin

enum class HomeKind { FixturesFile, PackageInit };

struct FixtureHomeFile {
    std::string path;
    std::string dir;
    std::variant<home_origin::Declared, home_origin::Plugin> origin;
    HomeKind kind = HomeKind::FixturesFile;
};

// What registration appends to.
struct HomeSink {
    std::vector<CollectError>& errors;
    std::vector<DiagnosticEntry>& diagnostics;
    std::vector<FixtureModule>& fixture_modules;
};

// With `kept`, an unchanged home's scan comes from the pre-scan cache rather than a fresh parse.
void register_declaration_home(const bridge::FixtureSession& session, const FixtureHomeFile& home, HomeSink sink,
                               discovery::PrescanCache* kept = nullptr);
void register_and_record(const bridge::FixtureSession& session, const FixtureHomeFile& home,
                         const std::vector<bridge::Declaration>& static_declarations, HomeSink sink);
void register_plugin_home(const bridge::FixtureSession& session, const PluginFixtureHome& home,
                          std::vector<CollectError>& errors);
// Loads the configured plugins, activates the deferred ones and registers the fixture homes they
// bring, as a run does before collecting; the errors say which step failed. No plugins: nothing.
std::vector<CollectError> load_plugins_with_homes(const bridge::FixtureSession& session,
                                                  const config::FeatureConfig& features);
std::vector<CollectError> reject_inprocess_inside_package(const std::vector<FixtureModule>& modules,
                                                          const std::vector<TestItemPtr>& items);
std::vector<bridge::Declaration> ast_declarations(const std::vector<discovery::PrescanDeclaration>& declarations);

// `prefix` equals `path` or is one of its ancestors, compared component by component.
bool is_component_prefix(const std::string& prefix, const std::string& path);
bool same_components(const std::string& a, const std::string& b);

}  // namespace vornale::collect
