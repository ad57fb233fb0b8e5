/*
 * Carries plugin-declared options through the command line by two routes. Normally the plugin map
 * is checked for conflicts, turned into parser arguments, and read back from the matches under the
 * same ids. When the parser refused the words, one hand scan collects the plugin options from the
 * raw arguments and a second one removes them, so the two must agree on which words an option
 * consumes. Both routes convert text through the same typed conversion and yield the same kind of
 * map, which is finally merged into the settings. Nothing is remembered between calls.
 */
#include "config/cli/plugin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/log.hpp"

namespace vornale::config::cli::plugin {

namespace {

// Shared by add_plugin_args and extract_plugin_values, so a change of format reaches both sides at
// once. Prefix "db" and option "url" give "db.url".
std::string arg_id(const std::string& prefix, const PluginCliOption& option) {
    return fmt::format("{}.{}", prefix, option.name);
}

// parser::Arg keeps long names without dashes while the plugin flag carries them, so "--db-url"
// becomes "db-url" before it is stored or compared.
std::string long_name(std::string_view flag) {
    while (flag.starts_with("--")) flag.remove_prefix(2);
    return std::string(flag);
}

// Cuts at the first '=' only: "--db-url=a=b" gives "--db-url". The result is a view into the
// element, which has to outlive it.
std::string_view name_part(std::string_view element) {
    auto eq = element.find('=');
    return eq == std::string_view::npos ? element : element.substr(0, eq);
}

// Takes an optional sign followed by decimal digits only. A value beyond long long, such as
// 9223372036854775808, gives nothing instead of being clamped.
std::optional<long long> parse_int(std::string_view text) {
    std::string_view digits = text;
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // std::from_chars refuses a leading plus, so it is cut from the text itself. A minus stays
        // in the text for from_chars and is left out of the digit check only. In "+-5" the minus
        // remains among the digits and the text is refused.
        digits = text;
    } else if (text.starts_with('-')) {
        digits = text.substr(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with('+')) {
        body.remove_prefix(1);
        // Without this test "+-1.5" would lose its plus and be read as -1.5.
        if (body.starts_with('-')) return std::nullopt;
    }
    std::string lowered;
    for (char c : body) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view unsigned_part = std::string_view(lowered).substr(lowered.starts_with('-') ? 1 : 0);
    // Only the plain words are taken; "nan(...)" payloads and hex floats are not decimal input.
    bool word = unsigned_part == "inf" || unsigned_part == "infinity" || unsigned_part == "nan";
    // This filter only limits the characters; from_chars still decides whether they form a number.
    // "1.2.3" passes here but is refused below, because parsing stops before the end of the text.
    // "1e999" also passes here and then fails as out of range.
    if (!word && (unsigned_part.empty() ||
                  !std::all_of(unsigned_part.begin(), unsigned_part.end(), [](char c) {
                      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-';
                  })))
        return std::nullopt;
    double value = 0;
    // Parses the text as written, not the lowered copy, since from_chars accepts "INF" and "1E5"
    // in either case.
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return value;
}

std::optional<bool> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

}  // namespace

std::optional<TomlValue> typed_value(PluginValueType type, const std::string& text) {
    switch (type) {
        case PluginValueType::Int:
            if (auto v = parse_int(text)) return TomlValue(*v);
            return std::nullopt;
        case PluginValueType::Float:
            if (auto v = parse_float(text)) return TomlValue(*v);
            return std::nullopt;
        case PluginValueType::Bool:
            if (auto v = parse_bool(text)) return TomlValue(*v);
            return std::nullopt;
        case PluginValueType::Text: return TomlValue(text);
    }
    // Reached only when the type holds a number outside the listed enumerators.
    return std::nullopt;
}

// Works on its own copy of the definition and returns it extended. Run validate_builtin_collisions
// on the definition before this step; afterwards the plugin flags are among its arguments and
// would collide with themselves.
parser::CommandDef add_plugin_args(parser::CommandDef def, const PluginCliMap& plugins) {
    for (const auto& [module, entry] : plugins) {
        const auto& [prefix, options] = entry;
        for (const auto& option : options) {
            parser::Arg arg;
            arg.id = arg_id(prefix, option);
            arg.long_name = long_name(option.flag);
            arg.help = option.help;
            arg.short_name = option.short_name;
            arg.env = option.env;
            for (char c : option.name) arg.value_name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (option.value_type == PluginValueType::Bool) {
                // Bare it reads true; "=true" and "=false" are taken as written.
                arg.kind = parser::ArgKind::AttachedValue;
                arg.bare_value = "true";
                // The names allowed here are exactly those parse_bool accepts, and the bare value
                // is one of them, so an accepted Bool text converts.
                arg.possible_values = {{"true", ""}, {"false", ""}};
            } else {
                arg.kind = parser::ArgKind::Value;
            }
            def.args.push_back(std::move(arg));
        }
    }
    return def;
}

// Needs the same map that extended the definition, because the ids are rebuilt from it. A text
// that does not convert leaves its option out, and a module left with no values gets no entry.
PluginValueMap extract_plugin_values(const parser::Matches& matches, const PluginCliMap& plugins) {
    PluginValueMap out;
    for (const auto& [module, entry] : plugins) {
        const auto& [prefix, options] = entry;
        std::map<std::string, TomlValue> values;
        for (const auto& option : options) {
            auto text = matches.value(arg_id(prefix, option));
            if (!text) continue;
            if (auto value = typed_value(option.value_type, *text)) values[option.name] = std::move(*value);
        }
        if (!values.empty()) out[module] = std::move(values);
    }
    return out;
}

// Option ids start with the prefix, so two plugins sharing "db" and each declaring "url" would
// both claim "db.url". Modules are visited in name order, which makes the message name the same
// pair on every run for the same map.
std::optional<std::string> validate_prefix_uniqueness(const PluginCliMap& plugins) {
    std::map<std::string, std::string> seen;
    for (const auto& [module, entry] : plugins) {
        auto [it, inserted] = seen.emplace(entry.first, module);
        if (!inserted)
            return fmt::format("plugin CLI prefix conflict: plugins '{}' and '{}' both use prefix '{}'", it->second,
                               module, entry.first);
    }
    return std::nullopt;
}

std::optional<std::string> validate_builtin_collisions(const PluginCliMap& plugins, const parser::CommandDef& def) {
    // Help and version are reserved up front, so a plugin cannot take them even when no argument
    // list mentions them.
    std::set<std::string> longs{"help", "version"};
    std::set<char> shorts{'h', 'V'};
    // A lambda cannot call itself by name, so it receives itself as a parameter to descend through
    // subcommands at any depth.
    auto gather = [&](const parser::CommandDef& cmd, auto&& self) -> void {
        for (const auto& arg : cmd.args) {
            if (!arg.long_name.empty()) longs.insert(arg.long_name);
            if (arg.short_name) shorts.insert(*arg.short_name);
        }
        for (const auto& sub : cmd.subcommands) self(sub, self);
    };
    gather(def, gather);
    for (const auto& [module, entry] : plugins) {
        for (const auto& option : entry.second) {
            // For one option the long flag is tested before the short one, so a double conflict is
            // reported by its long form.
            if (longs.contains(long_name(option.flag)))
                return fmt::format("plugin CLI flag conflict: plugin '{}' and a built-in option both use flag '{}'",
                                   module, option.flag);
            if (option.short_name && shorts.contains(*option.short_name))
                return fmt::format("plugin CLI flag conflict: plugin '{}' and a built-in option both use flag '-{}'",
                                   module, *option.short_name);
        }
    }
    return std::nullopt;
}

// Scans each word against every option. A value may be attached with '=' or, except for Bool,
// stand in the next word: "--db-size=3" and "--db-size 3" both give 3. When an option is repeated,
// the later valid value replaces the earlier one.
PluginValueMap recognise_plugin_values(std::span<const std::string> argv, const PluginCliMap& plugins) {
    PluginValueMap out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& element = argv[i];
        std::string_view name = name_part(element);
        bool consumed_next = false;
        for (const auto& [module, entry] : plugins) {
            for (const auto& option : entry.second) {
                std::optional<std::string> inline_value;
                bool matched = false;
                if (name == option.flag) {
                    matched = true;
                    // The extra 1 skips the '='. "--db-url=" therefore yields an empty text, which
                    // differs from no inline value and does not pull in the next word.
                    if (name.size() < element.size()) inline_value = element.substr(name.size() + 1);
                } else if (option.short_name && element.size() == 2 && element[0] == '-' &&
                           element[1] == *option.short_name) {
                    matched = true;
                }
                if (!matched) continue;
                std::optional<std::string> text;
                if (option.value_type == PluginValueType::Bool) {
                    // Bool never reads the next word, so in "--db-fast tests" the word "tests"
                    // stays an ordinary argument.
                    text = inline_value.value_or("true");
                } else if (inline_value) {
                    text = inline_value;
                } else if (i + 1 < argv.size()) {
                    text = argv[i + 1];
                    // Noted here and acted on after both loops, so another option matching the
                    // same word still sees the same next word. The next word counts as consumed
                    // even if it fails to convert.
                    consumed_next = true;
                }
                if (!text) continue;
                if (auto value = typed_value(option.value_type, *text)) out[module][option.name] = std::move(*value);
            }
        }
        if (consumed_next) ++i;
    }
    return out;
}

std::vector<std::string> strip_plugin_flags(std::span<const std::string> argv, const PluginCliMap& plugins) {
    std::vector<std::string> kept;
    bool drop_next = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& element = argv[i];
        // Runs before any matching, so a dropped value that itself looks like a plugin flag does
        // not cause a further drop.
        if (drop_next) {
            drop_next = false;
            continue;
        }
        const bool has_next = i + 1 < argv.size();
        std::string_view name = name_part(element);
        bool long_hit = false, long_bool = false;
        bool short_hit = false, short_bool = false;
        for (const auto& [module, entry] : plugins) {
            for (const auto& option : entry.second) {
                const bool is_bool = option.value_type == PluginValueType::Bool;
                if (name == option.flag) {
                    long_hit = true;
                    long_bool = long_bool || is_bool;
                }
                // Only the exact two-character form counts: "-n" matches a short name 'n', while
                // "-n4" does not. The "--" word is kept out of the short match.
                if (option.short_name && element.size() == 2 && element[0] == '-' && element != "--" &&
                    element[1] == *option.short_name) {
                    short_hit = true;
                    short_bool = short_bool || is_bool;
                }
            }
        }
        if (long_hit) {
            // The next word goes too only when the option needs a value and has none attached.
            // With Int option "--db-size", the words "--db-size 3 a.py" leave "a.py", and
            // "--db-size=3 a.py" leaves the same.
            if (element.find('=') == std::string::npos && !long_bool && has_next) drop_next = true;
            continue;
        }
        if (short_hit) {
            if (!short_bool && has_next) drop_next = true;
            continue;
        }
        kept.push_back(element);
    }
    return kept;
}

// Overwrites single keys, so settings the command line does not name keep their value. An empty
// map returns early and leaves any earlier command-line values in place.
void merge_plugin_cli_values(Config& config, const PluginValueMap& values) {
    if (values.empty()) return;
    for (const auto& [module, options] : values) {
        // Creates an empty table only if the module has none; an existing entry is left as it is.
        auto [it, added] = config.features.plugin_settings.try_emplace(module, TomlValue::object());
        if (!it->second.is_object()) {
            log::warn("_vornale::pipeline", "plugin_settings entry for module is not a TOML table, skipping CLI merge",
                      {{"module", module}});
            continue;
        }
        for (const auto& [name, value] : options) it->second[name] = value;
    }
    // Stores the whole map, including modules skipped above because their settings entry was not a
    // table.
    config.features.plugin_cli_values = values;
}

}  // namespace vornale::config::cli::plugin
