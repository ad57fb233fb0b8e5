/*
 * Registers the files that declare fixtures, and checks where those fixtures may live. Each home
 * is first scanned statically, and it is imported through the bridge only when the scan finds
 * declarations or a decorated function. The outcome goes into the caller's HomeSink: errors,
 * diagnostics, and a fixture module record for each declared home that was tried. Plugin homes
 * take the same path but leave no record. reject_inprocess_inside_package reads the collected
 * records, so it has to run after the homes are registered.
 */
#include "collect/homes.hpp"

#include <filesystem>

#include "bridge/importer.hpp"
#include "core/log.hpp"
#include "core/py/values.hpp"
#include "discovery/prescan.hpp"

namespace vornale::collect {

namespace {

constexpr std::string_view kTarget = "_vornale::pipeline::collection";
constexpr const char* kContext = "fixture registration";

std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& part : std::filesystem::path(text)) {
        std::string s = part.string();
        // A trailing slash yields an empty last part; dropping it makes `tests/` and `tests` the
        // same path.
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

DiagnosticEntry warning(const FixtureHomeFile& home, std::string message) {
    DiagnosticEntry entry;
    entry.severity = Severity::Warning;
    entry.context = kContext;
    entry.message = std::move(message);
    entry.file = home.path;
    return entry;
}

std::string test_root_description(const home_origin::Declared& origin) {
    if (!origin.test_root) return "the root of your test tree";
    return *origin.test_root + " (" +
           (origin.no_testpaths ? "derived from your test layout \u2014 no testpaths declared"
                                : "the deepest directory covering your declared testpaths") +
           ")";
}

std::string misplaced_process(const std::string& fixture, const FixtureHomeFile& home, const std::string& root_text) {
    return fixture + " in " + home.path + " declares lifetime=\"process\", but " + home.dir +
           " is not a rootdir package.\n"
           "process is the tier that does not constrain the scheduler, so anchoring it below the root attaches it "
           "to no boundary at all.\n"
           "Hint: move the declaration to " +
           root_text + ", or drop to lifetime=\"package\" to scope it to " + home.dir +
           ", or lifetime=\"module\" for per-file.";
}

// A home that fails to import is reported under its own path: the Python error alone does not say
// which of the homes it came from.
CollectError naming_home(CollectError error, const std::string& path) {
    // An error that already carries a path is left alone, so a more precise location is not
    // replaced by the home's.
    if (error.path()) return error;
    return CollectError::file(path, error.text());
}

}  // namespace

// Whole components are compared, so `tests/unit` is a prefix of `tests/unit/test_a.py` but not of
// `tests/unit2/test_a.py`. An empty prefix has no components and matches every path.
bool is_component_prefix(const std::string& prefix, const std::string& path) {
    auto a = components(prefix);
    auto b = components(path);
    // Must come before std::equal, which reads as many elements from b as a holds.
    if (a.size() > b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin());
}

bool same_components(const std::string& a, const std::string& b) { return components(a) == components(b); }

// Turns the scan's findings into the bridge's type, as the fallback register_and_record uses when
// the import cannot supply the declarations.
std::vector<bridge::Declaration> ast_declarations(const std::vector<discovery::PrescanDeclaration>& declarations) {
    std::vector<bridge::Declaration> out;
    out.reserve(declarations.size());
    for (const auto& d : declarations) out.push_back({d.name, d.lifetime, d.line});
    return out;
}

void register_declaration_home(const bridge::FixtureSession& session, const FixtureHomeFile& home, HomeSink sink,
                               discovery::PrescanCache* kept) {
    // The cached form takes a list of paths, so one home is passed as a span of length one and its
    // single result is taken.
    auto scanned = kept ? std::move(discovery::prescan_homes_with_cache(std::span(&home.path, 1), *kept)[0])
                        : discovery::prescan_fixture_module(home.path);
    if (auto* found = std::get_if<discovery::prescan_fixture_result::Declarations>(&scanned)) {
        register_and_record(session, home, ast_declarations(found->declarations), sink);
    } else if (auto* none = std::get_if<discovery::prescan_fixture_result::NoDeclarations>(&scanned)) {
        // The scan recognised no declaration, but a decorated function is reason enough to import
        // the file and ask the registry; the fallback list is then empty. Without one the file is
        // not imported at all.
        if (none->has_decorated_def) register_and_record(session, home, {}, sink);
    } else {
        log::warn(kTarget, "prescan: file could not be parsed", {{"path", home.path}});
        std::error_code ec;
        const auto type = std::filesystem::status(home.path, ec).type();
        // Only picks the wording. A failed status call or a vanished file gets the general
        // message, as nothing is then known about the file's type.
        const bool special = !ec && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found;
        std::string text = home.path +
                           (special ? " is not a regular file (a FIFO, a device or a socket cannot hold Python source)"
                                    : " could not be parsed (syntax error or I/O error)") +
                           "; fixtures in this file will not be registered";
        // A package's `__init__.py` may exist for reasons other than fixtures, so its failure is a
        // warning; a file kept for fixtures gives an error.
        if (home.kind == HomeKind::PackageInit) sink.diagnostics.push_back(warning(home, std::move(text)));
        else sink.errors.push_back(CollectError::message(std::move(text)));
    }
}

// Imports the home, then settles its declarations: the registry's answer is preferred, and the
// static ones stand in when the import or the query fails. Import failures do not end the work,
// because the lifetime checks below still apply to what the file declares.
void register_and_record(const bridge::FixtureSession& session, const FixtureHomeFile& home,
                         const std::vector<bridge::Declaration>& static_declarations, HomeSink sink) {
    if (const auto* plugin = std::get_if<home_origin::Plugin>(&home.origin)) {
        auto registered = bridge::register_plugin_fixture_module(session.get(), home.path, plugin->plugin_module,
                                                                 plugin->namespace_, plugin->autouse);
        if (!registered) sink.errors.push_back(naming_home(std::move(registered.error()), home.path));
        // Plugin homes stop here: they get no fixture module record and no check of where process
        // fixtures sit.
        return;
    }
    // Cannot throw: the variant has two alternatives and the other one has returned above.
    const auto& origin = std::get<home_origin::Declared>(home.origin);

    std::vector<bridge::Declaration> declarations;
    auto registered = bridge::register_fixture_module_for_path(session.get(), home.path, home.dir);
    if (registered) {
        auto answered = session.module_source_declarations(home.path);
        if (answered) {
            declarations = std::move(*answered);
        } else {
            sink.errors.push_back(std::move(answered.error()));
            declarations = static_declarations;
        }
    } else {
        if (home.kind == HomeKind::PackageInit) {
            sink.diagnostics.push_back(warning(home, home.path +
                                                         " could not be imported, so any fixtures it declares are "
                                                         "not registered: " +
                                                         registered.error().text()));
        } else {
            sink.errors.push_back(naming_home(std::move(registered.error()), home.path));
        }
        // Keeps package lifetimes known after a failed import, so reject_inprocess_inside_package
        // still sees this directory.
        declarations = static_declarations;
    }

    FixtureModule module{home.path, home.dir, {}};
    for (const auto& d : declarations)
        if (d.lifetime == "package") module.package_declarations.push_back({d.name, d.line});

    // Without a known test root no home counts as being at the root, and each process fixture is
    // reported. With root `tests`, a home in `tests/` passes and one in `tests/api` does not.
    const bool at_root = origin.test_root && same_components(home.dir, *origin.test_root);
    if (!at_root) {
        const std::string root_text = test_root_description(origin);
        for (const auto& d : declarations)
            if (d.lifetime == "process")
                sink.errors.push_back(CollectError::message(misplaced_process(d.name, home, root_text)));
    }
    // Recorded even when errors were added above, and also when it has no package declarations;
    // readers must check that list.
    sink.fixture_modules.push_back(std::move(module));
}

void register_plugin_home(const bridge::FixtureSession& session, const PluginFixtureHome& home,
                          std::vector<CollectError>& errors) {
    FixtureHomeFile file;
    file.path = (std::filesystem::path(home.anchor_dir) / "__fixtures__.py").string();
    file.dir = home.anchor_dir;
    file.origin = home_origin::Plugin{home.plugin_module, home.namespace_, home.autouse};
    file.kind = HomeKind::FixturesFile;
    // HomeSink holds references, so these must outlive the call. Both stay empty: warnings are
    // raised for package `__init__.py` homes only, and a plugin origin returns before a module is
    // recorded.
    std::vector<DiagnosticEntry> discarded_diagnostics;
    std::vector<FixtureModule> discarded_modules;
    register_declaration_home(session, file, HomeSink{errors, discarded_diagnostics, discarded_modules});
}

// The order matters: the homes are asked for only once plugins are loaded and deferred ones
// activated. A failure in those steps ends the work with a single error, while a failing home adds
// its error and the next home is still tried.
std::vector<CollectError> load_plugins_with_homes(const bridge::FixtureSession& session,
                                                  const config::FeatureConfig& features) {
    if (features.plugins.empty()) return {};
    auto failed = [](std::string_view step, const py::Error& error) {
        return std::vector<CollectError>{CollectError::message(std::string(step) + py::values::display_text(error))};
    };
    if (auto loaded = bridge::load_plugins(session, features); !loaded) return failed("Plugin loading failed: ", loaded.error());
    if (auto activated = bridge::activate_deferred_plugins(session, features); !activated)
        return failed("Deferred plugin activation failed: ", activated.error());
    auto homes = bridge::plugin_fixture_homes(features);
    if (!homes) return {std::move(homes.error())};
    std::vector<CollectError> errors;
    for (const auto& home : *homes) {
        register_plugin_home(session, home, errors);
        // The anchor is recorded even when registering the home gave errors.
        if (auto recorded = session.record_plugin_anchor(home.anchor_dir); !recorded)
            errors.push_back(std::move(recorded.error()));
    }
    return errors;
}

std::vector<CollectError> reject_inprocess_inside_package(const std::vector<FixtureModule>& modules,
                                                          const std::vector<TestItemPtr>& items) {
    // Points into `modules`, which must stay unchanged while the items are checked.
    std::vector<const std::string*> package_dirs;
    for (const auto& m : modules)
        if (!m.package_declarations.empty()) package_dirs.push_back(&m.anchor);
    std::vector<CollectError> out;
    if (package_dirs.empty()) return out;
    for (const auto& item : items) {
        if (!item->markers.has(MarkerSet::kInprocess)) continue;
        std::string module_path(item->module_path());
        for (const std::string* dir : package_dirs) {
            if (!is_component_prefix(*dir, module_path)) continue;
            out.push_back(CollectError::message(
                item->node_id.str() + " is marked @vor.mark.inprocess but sits inside " + *dir +
                ", which declares a lifetime=\"package\" fixture.\n"
                "inprocess tests run on the main process while the rest of the package runs on a worker, so the "
                "package fixture would be built once in each \u2014 the exactly-once guarantee cannot hold.\n"
                "Hint: drop the inprocess mark, or move the fixture to lifetime=\"module\"."));
            // One error per item is enough, even when several nested packages hold it; the first
            // in module order is named.
            break;
        }
    }
    return out;
}

}  // namespace vornale::collect
