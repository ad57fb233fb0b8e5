// Plugin command-line options: typed values, hand recognition, stripping, merging and discovery.
#include <Python.h>

#include <gtest/gtest.h>

#include "bridge/plugins.hpp"
#include "config/cli/mod.hpp"
#include "config/cli/plugin.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

using namespace vornale;
using config::PluginCliOption;
using config::PluginValueType;
namespace plugin = config::cli::plugin;

namespace {

// One option of each value type, under one plugin with the prefix "p". `level` and `fast` have
// short flags, `ratio` and `label` only long ones, and `label` alone can take its value from an
// environment variable. The tests add to their own copy.
config::PluginCliMap sample_map() {
    PluginCliOption level{"level", "--p-level", "depth", std::nullopt, 'L', true, PluginValueType::Int};
    PluginCliOption fast{"fast", "--p-fast", "fast", std::nullopt, 'f', true, PluginValueType::Bool};
    PluginCliOption ratio{"ratio", "--p-ratio", "ratio", std::nullopt, std::nullopt, true, PluginValueType::Float};
    PluginCliOption label{"label", "--p-label", "label", "PLUGAFF_TEST_LABEL", std::nullopt, false, PluginValueType::Text};
    return {{"sampleplug", {"p", {level, fast, ratio, label}}}};
}

std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

}  // namespace

// An empty optional means the text is malformed for the type; the caller then has no value at all,
// not a zero or a default.
TEST(PluginCli, TypedValues) {
    struct Case {
        PluginValueType type;
        const char* text;
        std::optional<config::TomlValue> expected;
    };
    // Integers are an optional single sign and decimal digits: "1_000" and "5.0" are refused, not
    // cut short, and the twenty-digit number, which is beyond 64 bits, is refused and not wrapped.
    // Booleans are exactly "true" or "false". Text takes whatever it is given.
    const Case cases[] = {
        {PluginValueType::Int, "12", 12},         {PluginValueType::Int, "+7", 7},
        {PluginValueType::Int, "-3", -3},         {PluginValueType::Int, "1_000", std::nullopt},
        {PluginValueType::Int, "5.0", std::nullopt}, {PluginValueType::Int, "", std::nullopt},
        {PluginValueType::Int, "-", std::nullopt},   {PluginValueType::Int, "+-3", std::nullopt},
        {PluginValueType::Int, "99999999999999999999", std::nullopt},
        {PluginValueType::Float, "1e3", 1000.0},  {PluginValueType::Float, "abc", std::nullopt},
        {PluginValueType::Float, "-2.5", -2.5},   {PluginValueType::Bool, "false", false},
        {PluginValueType::Bool, "true", true},    {PluginValueType::Bool, "yes", std::nullopt},
        {PluginValueType::Text, "any thing", "any thing"},
    };
    for (const auto& c : cases) EXPECT_EQ(plugin::typed_value(c.type, c.text), c.expected) << c.text;
    // Infinity is tested apart from the table because it is the class of the number that matters
    // here, not a literal to compare with.
    auto inf = plugin::typed_value(PluginValueType::Float, "-Infinity");
    ASSERT_TRUE(inf);
    EXPECT_TRUE(std::isinf(inf->get<double>()));
}

// Works on the raw words, without the parser: one function reads the plugin values and the other
// removes the same flags, so that what is left holds only words the plugins do not own.
TEST(PluginCli, RecognitionAndStripping) {
    auto map = sample_map();
    // Each form once: a value in the next word, a bare boolean by its short flag, a malformed
    // value after "=", a boolean with "=", and a flag that ends the list without its value.
    auto argv = words({"vornale", "run", "--p-level", "3", "-f", "--p-ratio=abc", "tests", "--p-fast=false", "--p-label"});
    auto values = plugin::recognise_plugin_values(argv, map);
    ASSERT_TRUE(values.contains("sampleplug"));
    const auto& got = values["sampleplug"];
    EXPECT_EQ(got.at("level"), 3);
    EXPECT_EQ(got.at("fast"), false);  // the later "=false" replaces the bare -f
    EXPECT_FALSE(got.contains("ratio"));  // malformed: dropped
    EXPECT_FALSE(got.contains("label"));  // last element: no value
    // Stripping does not depend on whether the value was good: "--p-ratio=abc" and the "--p-label"
    // without a value go too, and "3" goes with its flag.
    EXPECT_EQ(plugin::strip_plugin_flags(argv, map), words({"vornale", "run", "tests"}));
    // "-L" takes "4" with it, while "-f" is boolean and leaves the "x" after it. "-x" belongs to
    // no plugin and stays. The "--" stays as well, but does not end the stripping.
    EXPECT_EQ(plugin::strip_plugin_flags(words({"vornale", "-L", "4", "-x", "--", "-f", "x"}), map),
              words({"vornale", "-x", "--", "x"}));
}

// The same options by the other route: they are added to the built-in command definition, parsed
// with it, and read back from the matches.
TEST(PluginCli, ExtendedDefinitionParsesAndReadsBack) {
    auto map = sample_map();
    auto def = plugin::add_plugin_args(config::cli::VornaleCli::command_def(), map);
    ::setenv("PLUGAFF_TEST_LABEL", "from-env", 1);
    // The variable is needed only during this call. It is unset before the values are read back,
    // so the parser must already have stored "from-env" in the matches. "--p-fast" stands before
    // "run" to show that a bare boolean does not take the next word as its value.
    auto matches = config::cli::parser::parse(def, words({"vornale", "--p-level", "+9", "--p-fast", "run"}));
    ::unsetenv("PLUGAFF_TEST_LABEL");
    ASSERT_TRUE(matches) << matches.error().text;
    auto values = plugin::extract_plugin_values(*matches, map);
    // `ratio` was neither given nor in the environment, so it has no entry.
    EXPECT_EQ(values["sampleplug"], (std::map<std::string, config::TomlValue>{
                                        {"level", 9}, {"fast", true}, {"label", "from-env"}}));
    // With nothing given the result is empty, not filled with defaults; otherwise the merge would
    // overwrite the settings of the configuration file with them.
    auto none = config::cli::parser::parse(def, words({"vornale", "run"}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(plugin::extract_plugin_values(*none, map).empty());
}

TEST(PluginCli, ConflictsAndMerge) {
    auto map = sample_map();
    // A second plugin with the prefix "p", though its flag "--p-x" equals none of the first one's:
    // sharing the prefix is already the conflict.
    map["other"] = {"p", {PluginCliOption{"x", "--p-x", "x", std::nullopt, std::nullopt, false, PluginValueType::Text}}};
    EXPECT_EQ(plugin::validate_prefix_uniqueness(map),
              "plugin CLI prefix conflict: plugins 'other' and 'sampleplug' both use prefix 'p'");
    // The long flag "--q-v" is free; only the short 'q' meets a built-in option.
    config::PluginCliMap clash{{"m", {"q", {PluginCliOption{"v", "--q-v", "h", std::nullopt, 'q', false,
                                                            PluginValueType::Bool}}}}};
    EXPECT_EQ(plugin::validate_builtin_collisions(clash, config::cli::VornaleCli::command_def()),
              "plugin CLI flag conflict: plugin 'm' and a built-in option both use flag '-q'");
    // No result means no collision.
    EXPECT_FALSE(plugin::validate_builtin_collisions(sample_map(), config::cli::VornaleCli::command_def()));

    config::Config cfg;
    // The merge meets three states: a table with one key in common, a value that is not a table,
    // and a plugin with no settings yet.
    cfg.features.plugin_settings["sampleplug"] = config::TomlValue{{"level", 1}, {"keep", "me"}};
    cfg.features.plugin_settings["scalar"] = 5;
    config::PluginValueMap values{{"sampleplug", {{"level", 4}}}, {"scalar", {{"a", 1}}}, {"fresh", {{"b", true}}}};
    plugin::merge_plugin_cli_values(cfg, values);
    // The merge goes key by key: `level` changes from 1 to 4 and `keep`, which the command line
    // did not name, survives.
    EXPECT_EQ(cfg.features.plugin_settings["sampleplug"], (config::TomlValue{{"level", 4}, {"keep", "me"}}));
    EXPECT_EQ(cfg.features.plugin_settings["scalar"], 5);  // not a table: left alone
    EXPECT_EQ(cfg.features.plugin_settings["fresh"], (config::TomlValue{{"b", true}}));
    // The values are also kept whole, with those for "scalar" that could not be merged.
    EXPECT_EQ(cfg.features.plugin_cli_values, values);
}

namespace {
// Four modules put straight into sys.modules, so that discovery can import them by name. "rec"
// declares five fields, of which `token` is for the configuration file only; "quiet" has an
// extension but no command-line field; "bare" has no extension; "bad" has a help text that is not
// a string.
constexpr const char* kPlugins = R"(
import sys, types, dataclasses
from vornale._bridge._plugin_config import Both, Cli, Conf, CliExtension

@dataclasses.dataclass
class RecConfig:
    needed: float = dataclasses.field(metadata={"source": Cli("no default")})
    max_retries: int = dataclasses.field(default=3, metadata={"source": Cli("retries", short="vv")})
    path: str = dataclasses.field(default="x", metadata={"source": Both("where", env="REC_PATH")})
    token: str = dataclasses.field(default="", metadata={"source": Conf()})
    flag: "Bool" = dataclasses.field(default=None, metadata={"source": Cli("odd type", short="")})

rec = types.ModuleType("plugaff_rec")
rec.vornale_cli_extension = CliExtension(prefix="rec", config_type=RecConfig)
sys.modules["plugaff_rec"] = rec

@dataclasses.dataclass
class OnlyConf:
    token: str = ""

quiet = types.ModuleType("plugaff_quiet")
quiet.vornale_cli_extension = CliExtension(prefix="q", config_type=OnlyConf)
sys.modules["plugaff_quiet"] = quiet
bare = types.ModuleType("plugaff_bare")
sys.modules["plugaff_bare"] = bare

@dataclasses.dataclass
class BadHelp:
    x: int = dataclasses.field(default=1, metadata={"source": Cli(None)})
bad = types.ModuleType("plugaff_bad")
bad.vornale_cli_extension = CliExtension(prefix="bad", config_type=BadHelp)
sys.modules["plugaff_bad"] = bad
)";
}  // namespace

TEST(PluginCli, DiscoveryReadsTheDeclaredFields) {
    py::Ref globals = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    auto ran = py::check(PyRun_String(kPlugins, Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(ran) << py::values::display_text(ran.error());

    // One name comes twice and one cannot be imported. Neither is an error, and the modules that
    // offer no option get no entry, so one plugin remains.
    auto map = bridge::discover_plugin_cli({"plugaff_rec", "plugaff_quiet", "plugaff_bare", "plugaff_missing_module",
                                            "plugaff_rec"},
                                           {});
    ASSERT_TRUE(map) << py::values::display_text(map.error());
    ASSERT_EQ(map->size(), 1u);
    const auto& [prefix, options] = map->at("plugaff_rec");
    EXPECT_EQ(prefix, "rec");
    // Four of the five fields, in the order of their declaration; `token` is left out, so index 3
    // is `flag`.
    ASSERT_EQ(options.size(), 4u);
    EXPECT_FALSE(options[0].has_default);
    EXPECT_EQ(options[0].value_type, PluginValueType::Float);
    // The flag is built from the prefix and the field name, with underscores turned into hyphens:
    // "rec" and "max_retries" give "--rec-max-retries".
    EXPECT_EQ(options[1].flag, "--rec-max-retries");
    // Only the first character of "vv" is used; the empty text of `flag` below gives no short
    // flag.
    EXPECT_EQ(options[1].short_name, 'v');
    EXPECT_EQ(options[1].value_type, PluginValueType::Int);
    EXPECT_FALSE(options[1].env);  // Cli never names an environment variable
    EXPECT_TRUE(options[1].has_default);
    EXPECT_EQ(options[2].env, "REC_PATH");
    EXPECT_EQ(options[3].value_type, PluginValueType::Text);  // "Bool" is not "bool"
    EXPECT_FALSE(options[3].short_name);

    // A "cli_prefix" in the plugin's settings takes the place of the prefix it declares, and the
    // flags are built from it.
    std::map<std::string, config::TomlValue> settings{{"plugaff_rec", config::TomlValue{{"cli_prefix", "x"}}}};
    auto renamed = bridge::discover_plugin_cli({"plugaff_rec"}, settings);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->at("plugaff_rec").second[1].flag, "--x-max-retries");
    settings["plugaff_rec"] = config::TomlValue{{"cli_prefix", 5}};
    // A prefix that is not text is ignored and the declared one is used again.
    EXPECT_EQ(bridge::discover_plugin_cli({"plugaff_rec"}, settings)->at("plugaff_rec").first, "rec");

    // Unlike a module that cannot be imported, a broken declaration fails the whole discovery.
    auto bad = bridge::discover_plugin_cli({"plugaff_bad"}, {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(py::values::display_text(bad.error()).starts_with("TypeError"));
}
