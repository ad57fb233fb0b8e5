/*
 * Passes plugin configuration to the Python plugin loader and reads back what the plugins declare.
 * load_plugins stores the registry it gets on the session as `_plugin_registry`;
 * activate_deferred_plugins reads that attribute, so it has to run later, and puts the loader's
 * answer in its place. Settings cross over as JSON text, which the core decodes first for some
 * calls and leaves to the loader for others. plugin_fixture_homes and discover_plugin_cli need no
 * session: they walk Python iterables and copy the attributes into C++ structs.
 */
#include "bridge/plugins.hpp"

#include <Python.h>

#include <nlohmann/json.hpp>

#include "bridge/session.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale::bridge {

namespace {

constexpr const char* kLoader = "vornale._bridge.plugin_loader";
constexpr std::string_view kTarget = "_vornale::bridge";

// Works for any map whose values the JSON library can store. Building or dumping may throw, for
// instance on a string that is not valid UTF-8, and the exception's text becomes the error.
template <class Map>
std::expected<std::string, std::string> write_json(const Map& map) {
    try {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : map) object[key] = value;
        return object.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Unserializable settings do not stop the run: the caller gets an empty JSON object. With a null
// `warning` this happens without a log line.
std::string settings_or_empty(const std::map<std::string, config::TomlValue>& settings, const char* warning) {
    auto text = write_json(settings);
    if (text) return std::move(*text);
    if (warning) log::warn(kTarget, warning, {{"error", text.error()}});
    return "{}";
}

py::Result<py::Ref> json_loads(const std::string& text) {
    auto json = py::import("json");
    if (!json) return pass_error(json);
    py::Ref arg = py::str(text);
    PyObject* args[] = {arg.get()};
    return py::call_method(json->get(), "loads", args);
}

// The session object takes its own reference, and a registry stored there earlier is replaced.
py::Result<void> set_registry(const FixtureSession& session, const py::Ref& registry) {
    if (PyObject_SetAttrString(session.get(), "_plugin_registry", registry.get()) < 0)
        return std::unexpected(py::Error::fetch());
    return {};
}

}  // namespace

std::optional<std::string> settings_json(const std::map<std::string, config::TomlValue>& settings) {
    auto text = write_json(settings);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The nested map becomes one JSON object per module: option level = 3 for module "p" gives
// {"p":{"level":3}}. No values at all give {}, while nullopt means they could not be serialized.
std::optional<std::string> cli_values_json(const config::PluginValueMap& values) {
    std::map<std::string, config::TomlValue> objects;
    for (const auto& [module, options] : values) {
        config::TomlValue object = config::TomlValue::object();
        for (const auto& [name, value] : options) object[name] = value;
        objects[module] = std::move(object);
    }
    return settings_json(objects);
}

// The session is touched last, so a failure in any step before that leaves its `_plugin_registry`
// as it was.
py::Result<void> load_plugins(const FixtureSession& session, const config::FeatureConfig& features) {
    auto loader = py::import(kLoader);
    if (!loader) return pass_error(loader);
    auto names = py::list_of_str(features.plugins);
    if (!names) return pass_error(names);
    std::string text = settings_or_empty(features.plugin_settings,
                                         "failed to serialize plugin settings; plugins will receive empty config");
    auto settings = json_loads(text);
    if (!settings) return pass_error(settings);
    PyObject* args[] = {names->get(), settings->get()};
    auto registry = py::call_method(loader->get(), "load_plugins", args);
    if (!registry) return pass_error(registry);
    return set_registry(session, *registry);
}

py::Result<void> activate_deferred_plugins(const FixtureSession& session, const config::FeatureConfig& features) {
    auto loader = py::import(kLoader);
    if (!loader) return pass_error(loader);
    // A session without the attribute makes this an error, which is why load_plugins must have
    // succeeded first.
    auto registry = py::getattr(session.get(), "_plugin_registry");
    if (!registry) return pass_error(registry);
    // The loader decodes these itself; the core hands over text.
    py::Ref settings = py::str(settings_or_empty(features.plugin_settings, nullptr));
    // Values that cannot be serialized are replaced by an empty object without a message, as the
    // settings are above.
    py::Ref cli_values = py::str(cli_values_json(features.plugin_cli_values).value_or("{}"));
    PyObject* args[] = {registry->get(), settings.get(), cli_values.get()};
    auto activated = py::call_method(loader->get(), "activate_deferred_plugins", args);
    if (!activated) return pass_error(activated);
    return set_registry(session, *activated);
}

std::expected<std::vector<PluginFixtureHome>, CollectError> plugin_fixture_homes(const config::FeatureConfig& features) {
    // Gives the Python errors below a single way out as a CollectError.
    auto fail = [](const py::Error& error) { return std::unexpected(py::values::py_collect_err(error)); };
    auto loader = py::import(kLoader);
    if (!loader) return fail(loader.error());
    std::string text = settings_or_empty(
        features.plugin_settings,
        "failed to serialize plugin settings; plugin fixture homes will resolve with default namespace and no autouse");
    auto settings = json_loads(text);
    if (!settings) return fail(settings.error());
    auto names = py::list_of_str(features.plugins);
    if (!names) return fail(names.error());
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (!kwargs) return fail(py::Error::fetch());
    if (PyDict_SetItemString(kwargs.get(), "activated_modules", names->get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "plugin_settings", settings->get()) < 0)
        return fail(py::Error::fetch());
    auto function = py::getattr(loader->get(), "plugin_fixture_homes");
    if (!function) return fail(function.error());
    auto answer = py::call(function->get(), {}, kwargs.get());
    if (!answer) return fail(answer.error());
    py::Ref iterator = py::Ref::steal(PyObject_GetIter(answer->get()));
    if (!iterator) return fail(py::Error::fetch());

    std::vector<PluginFixtureHome> homes;
    while (true) {
        // PyIter_Next returns null both at the end and on an exception, so the pending error has
        // to be checked to tell them apart. Without that check a failing iterator would pass for a
        // short list.
        py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) return fail(py::Error::fetch());
            break;
        }
        PluginFixtureHome home;
        // The two arrays run in parallel: the attribute named at index i is stored through the
        // pointer at index i, so they must keep the same order and length.
        std::string* texts[] = {&home.plugin_module, &home.anchor_dir, &home.namespace_};
        const char* names_[] = {"plugin_module", "anchor_dir", "namespace"};
        // An attribute that is missing or is not text fails the whole call, and the homes read so
        // far are dropped.
        for (int i = 0; i < 3; ++i) {
            auto attr = py::getattr(item.get(), names_[i]);
            if (!attr) return fail(attr.error());
            auto value = py::values::text(attr->get());
            if (!value) return fail(value.error());
            *texts[i] = std::move(*value);
        }
        auto autouse = py::getattr(item.get(), "autouse");
        if (!autouse) return fail(autouse.error());
        auto list = py::values::text_list(autouse->get());
        if (!list) return fail(list.error());
        home.autouse = std::move(*list);
        homes.push_back(std::move(home));
    }
    return homes;
}

namespace {

// The value may be absent but the attribute may not: an object without `name` is an error.
py::Result<std::optional<std::string>> optional_text(PyObject* obj, const char* name) {
    auto attr = py::getattr(obj, name);
    if (!attr) return pass_error(attr);
    return py::values::optional(attr->get(), py::values::text);
}

py::Result<std::string> text_attr(PyObject* obj, const char* name) {
    auto attr = py::getattr(obj, name);
    if (!attr) return pass_error(attr);
    return py::values::text(attr->get());
}

// Compares the bare type name, so any type other than these three, str included, is treated as
// text.
config::PluginValueType value_type_of(const std::string& type_name) {
    if (type_name == "bool") return config::PluginValueType::Bool;
    if (type_name == "int") return config::PluginValueType::Int;
    if (type_name == "float") return config::PluginValueType::Float;
    return config::PluginValueType::Text;
}

// Underscores are replaced in the name alone: prefix "my_db" and name "max_size" give
// "--my_db-max-size".
std::string flag_of(const std::string& prefix, std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return "--" + prefix + "-" + name;
}

// Sets `skipped` for a field that has no command-line flag; the option returned with it is empty
// and the caller must not use it. The name is read before that, so a field without one is an error
// either way.
py::Result<config::PluginCliOption> read_field(PyObject* field, const std::string& prefix, PyObject* missing,
                                               bool& skipped) {
    skipped = false;
    auto name = text_attr(field, "name");
    if (!name) return pass_error(name);
    auto source = py::getattr(field, "source");
    if (!source) return pass_error(source);
    // The source is recognised by its class name, without the module. "Conf" is skipped, "Both"
    // also has an env name, and any other class is read for its help and short name alone.
    std::string source_class = _PyType_Name(Py_TYPE(source->get()));
    if (source_class == "Conf") {
        skipped = true;
        return config::PluginCliOption{};
    }
    config::PluginCliOption option;
    auto help = text_attr(source->get(), "help");
    if (!help) return pass_error(help);
    auto short_text = optional_text(source->get(), "short");
    if (!short_text) return pass_error(short_text);
    if (source_class == "Both") {
        auto env = optional_text(source->get(), "env");
        if (!env) return pass_error(env);
        option.env = std::move(*env);
    }
    auto python_type = py::getattr(field, "python_type");
    if (!python_type) return pass_error(python_type);
    auto type_name = text_attr(python_type->get(), "__name__");
    if (!type_name) return pass_error(type_name);
    auto default_value = py::getattr(field, "default");
    if (!default_value) return pass_error(default_value);

    option.name = std::move(*name);
    option.flag = flag_of(prefix, option.name);
    option.help = std::move(*help);
    // One character is kept, so "v" and "verbose" both give 'v'. An empty string leaves the short
    // name unset.
    if (*short_text && !(*short_text)->empty()) option.short_name = (**short_text)[0];
    // Compares identity with the dataclasses.MISSING sentinel, so a default of None, 0 or "" still
    // counts as a default.
    option.has_default = default_value->get() != missing;
    option.value_type = value_type_of(*type_name);
    return option;
}

}  // namespace

py::Result<void> add_project_import_roots(const std::string& rootdir, const std::vector<std::string>& paths) {
    auto modload = py::import("vornale._bridge._modload");
    if (!modload) return pass_error(modload);
    auto list = py::list_of_str(paths);
    if (!list) return pass_error(list);
    py::Ref root = py::str(rootdir);
    PyObject* args[] = {root.get(), list->get()};
    auto done = py::call_method(modload->get(), "add_project_import_roots", args);
    if (!done) return pass_error(done);
    return {};
}

// A plugin that cannot be imported or has no extension is passed over, and the others still get
// their options. Once an extension is found, an error in reading it fails the whole discovery.
py::Result<config::PluginCliMap> discover_plugin_cli(const std::vector<std::string>& plugins,
                                                     const std::map<std::string, config::TomlValue>& settings) {
    config::PluginCliMap map;
    auto plugin_config = py::import("vornale._bridge._plugin_config");
    if (!plugin_config) return pass_error(plugin_config);
    auto introspect = py::getattr(plugin_config->get(), "introspect_config");
    if (!introspect) return pass_error(introspect);
    auto dataclasses = py::import("dataclasses");
    if (!dataclasses) return pass_error(dataclasses);
    auto missing = py::getattr(dataclasses->get(), "MISSING");
    if (!missing) return pass_error(missing);

    for (const auto& plugin : plugins) {
        auto module = py::import(plugin.c_str());
        if (!module) continue;
        auto extension = py::getattr(module->get(), "vornale_cli_extension");
        if (!extension || extension->get() == Py_None) continue;
        auto prefix = text_attr(extension->get(), "prefix");
        if (!prefix) return pass_error(prefix);
        auto config_type = py::getattr(extension->get(), "config_type");
        if (!config_type) return pass_error(config_type);
        // A string `cli_prefix` in the plugin's settings overrides the prefix it declares. This
        // has to come before the fields are read, since read_field builds the flags from it: "db"
        // in place of "database" turns "--database-url" into "--db-url". A value of another type
        // is ignored.
        if (auto entry = settings.find(plugin); entry != settings.end() && entry->second.is_object()) {
            auto cli_prefix = entry->second.find("cli_prefix");
            if (cli_prefix != entry->second.end() && cli_prefix->is_string()) *prefix = cli_prefix->get<std::string>();
        }
        PyObject* args[] = {config_type->get()};
        auto fields = py::call(introspect->get(), args);
        if (!fields) return pass_error(fields);
        py::Ref iterator = py::Ref::steal(PyObject_GetIter(fields->get()));
        if (!iterator) return std::unexpected(py::Error::fetch());
        std::vector<config::PluginCliOption> options;
        while (true) {
            py::Ref field = py::Ref::steal(PyIter_Next(iterator.get()));
            if (!field) {
                if (PyErr_Occurred()) return std::unexpected(py::Error::fetch());
                break;
            }
            bool skipped = false;
            auto option = read_field(field.get(), *prefix, missing->get(), skipped);
            if (!option) return pass_error(option);
            if (!skipped) options.push_back(std::move(*option));
        }
        // A plugin whose fields were all skipped gets no entry. The prefix is moved out here,
        // after the last field that needed it.
        if (!options.empty()) map[plugin] = {std::move(*prefix), std::move(options)};
    }
    return map;
}

}  // namespace vornale::bridge
