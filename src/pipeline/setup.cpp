// Set-up of one invocation: the argument list becomes a command, the subcommands that need no
// pipeline answer here, and the others get their configuration and shared run state.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "bridge/plugins.hpp"
#include "config/cli/completions.hpp"
#include "config/cli/mod.hpp"
#include "config/cli/plugin.hpp"
#include "config/mod.hpp"
#include "core/colors.hpp"
#include "core/console.hpp"
#include "core/files/write_whole.hpp"
#include "core/log.hpp"
#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/threads/cores.hpp"
#include "discovery/stdlib_names.hpp"
#include "discovery/target.hpp"
#include "inspect/app.hpp"
#include "pipeline/helpers/env_string.hpp"
#include "pipeline/mod.hpp"

namespace vornale::pipeline {

namespace fs = std::filesystem;
using config::cli::Command;
namespace parser = config::cli::parser;

namespace {

void print_out(const std::string& text) { console::write_out(text); }

void print_err_line(const std::string& text) { console::write_err(text + "\n"); }

ExitCode handle_parse_error(const config::cli::parser::ParseError& error) {
    using config::cli::parser::ErrorKind;
    switch (error.kind) {
        case ErrorKind::DisplayVersion:
        case ErrorKind::DisplayHelp:
        case ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
            print_out(error.text);
            return exit_code::kSuccess;
        default:
            print_err_line(error.text);
            return exit_code::kUsageError;
    }
}

const std::vector<std::string>* path_targets(const Command& command) {
    if (const auto* a = std::get_if<config::cli::RunArgs>(&command)) return &a->paths;
    if (const auto* a = std::get_if<config::cli::DebugArgs>(&command)) return &a->paths;
    if (const auto* a = std::get_if<config::cli::QueryArgs>(&command)) return &a->paths;
    if (const auto* a = std::get_if<config::cli::FixturesArgs>(&command)) return &a->paths;
    return nullptr;
}

// Relative targets are taken from where the user stands, never from the root directory.
void absolutize_targets(Command& command) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return;
    auto absolute = [&](const std::string& p) {
        std::string out = (fs::path(p).is_absolute() ? fs::path(p) : cwd / p).lexically_normal().string();
        while (out.size() > 1 && out.ends_with('/')) out.pop_back();
        return out;
    };
    auto fix_paths = [&](std::vector<std::string>& paths) {
        std::vector<std::string> out;
        std::unordered_set<std::string> seen;
        for (const auto& p : paths) {
            std::string a = absolute(p);
            if (seen.insert(a).second) out.push_back(std::move(a));
        }
        paths = std::move(out);
    };
    auto fix_ids = [&](std::vector<NodeId>& ids) {
        for (auto& id : ids) {
            std::string_view text = id.view();
            std::size_t sep = text.find("::");
            if (sep == std::string_view::npos) continue;
            id = NodeId(absolute(std::string(text.substr(0, sep))) + std::string(text.substr(sep)));
        }
    };
    // Report files are written after the tests ran, and a test may have changed the directory by
    // then: they are fixed to the directory the run started in now.
    auto fix_output = [&](std::optional<std::string>& path) {
        if (path && !path->empty() && !fs::path(*path).is_absolute()) *path = (cwd / *path).string();
    };
    if (auto* a = std::get_if<config::cli::RunArgs>(&command)) {
        fix_paths(a->paths);
        fix_ids(a->node_ids);
        fix_output(a->json);
        fix_output(a->junit_xml);
    } else if (auto* d = std::get_if<config::cli::DebugArgs>(&command)) {
        fix_paths(d->paths);
        fix_ids(d->node_ids);
    } else if (auto* q = std::get_if<config::cli::QueryArgs>(&command)) {
        fix_paths(q->paths);
    } else if (auto* f = std::get_if<config::cli::FixturesArgs>(&command)) {
        fix_paths(f->paths);
    }
}

}  // namespace

namespace {

void attached_only_flags(const parser::CommandDef& def, std::unordered_set<std::string>& out) {
    for (const auto& arg : def.args)
        if (arg.kind == parser::ArgKind::AttachedValue && !arg.long_name.empty()) out.insert("--" + arg.long_name);
    for (const auto& sub : def.subcommands) attached_only_flags(sub, out);
}

// A value written after a space to an option that takes it only after "=" became a path target;
// when that path is missing, say how the option is written.
std::string attached_value_hints(const std::vector<std::string>& argv, const std::vector<std::string>& missing) {
    if (argv.size() < 2) return {};
    std::unordered_set<std::string> flags;
    attached_only_flags(config::cli::VornaleCli::command_def(), flags);
    std::unordered_set<std::string_view> lost(missing.begin(), missing.end());
    std::string out;
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--") break;
        if (flags.contains(argv[i]) && lost.contains(argv[i + 1]))
            out += fmt::format("Hint: write {}={}\n", argv[i], argv[i + 1]);
    }
    return out;
}

}  // namespace

std::optional<ExitCode> refuse_missing_targets(const Command& command, const std::vector<std::string>& argv) {
    const auto* paths = path_targets(command);
    if (!paths) return std::nullopt;
    std::vector<std::string> missing;
    for (const auto& p : *paths) {
        std::error_code ec;
        (void)fs::status(p, ec);
        if (ec) missing.push_back(p);
    }
    if (missing.empty()) return std::nullopt;
    console::write_err(discovery::target::render_missing_paths(missing, true) + attached_value_hints(argv, missing));
    return exit_code::kUsageError;
}

std::optional<config::Config> load_config(const Command& command, const std::string& rootdir) {
    std::optional<config::Config> read = config::load(rootdir);
    if (!read) return std::nullopt;
    config::Config loaded = std::move(*read);
    if (const auto* a = std::get_if<config::cli::RunArgs>(&command)) return config::merge_run_args(std::move(loaded), *a);
    if (const auto* a = std::get_if<config::cli::DebugArgs>(&command)) return config::merge_debug_args(std::move(loaded), *a);
    if (const auto* a = std::get_if<config::cli::QueryArgs>(&command)) return config::merge_query_args(std::move(loaded), *a);
    if (const auto* a = std::get_if<config::cli::FixturesArgs>(&command)) {
        config::cli::QueryArgs q;
        q.paths = a->paths;
        q.resource = "fixtures";
        return config::merge_query_args(std::move(loaded), q);
    }
    return loaded;
}

py::Result<PipelineShared> build_shared(config::Config config, Command command, const std::string& rootdir) {
    PipelineShared shared;
    // Only a run reads or writes the timing cache; `query` and `fixtures` never look at it, and a large
    // cache costs more to parse than the whole listing.
    if (std::holds_alternative<config::cli::RunArgs>(command) || std::holds_alternative<config::cli::DebugArgs>(command))
        shared.cache = execution::LoadingCache::start(rootdir);
    const bool stdout_tty = ::isatty(1) == 1;
    const bool debug = std::holds_alternative<config::execution_mode::Debug>(config.execution);
    bool color = false;
    switch (config.color) {
        case config::ColorMode::Always:
            colors::force_stdout_colors();
            color = true;
            break;
        case config::ColorMode::Never: color = false; break;
        // The facility's own decision: a terminal's, or colour forced by the environment without one.
        case config::ColorMode::Auto: color = colors::stdout_colors_enabled(); break;
    }
    shared.use_tty = stdout_tty && !debug;
    discovery::init_stdlib_names();

    auto sys = py::import("sys");
    if (!sys) return pass_error(sys);
    auto executable = py::getattr(sys->get(), "executable");
    if (!executable) return pass_error(executable);
    auto text = py::to_string(executable->get());
    if (!text) return pass_error(text);
    shared.python_executable = std::move(*text);

    const auto* run = std::get_if<config::cli::RunArgs>(&command);
    const bool chatty = config.verbosity != config::Verbosity::Normal;
    auto& opts = shared.reporter_opts;
    opts.durations = config.durations;
    opts.strict_suite_lines.clear();
    opts.collected = 0;
    opts.functions = 0;
    opts.async_count = 0;
    opts.name_width = 45;
    opts.color = color;
    opts.tips = chatty || (run && run->tips);
    opts.warnings = chatty || (run && run->warnings);
    opts.show_locals = config.show_locals;
    opts.tb = config.tb;
    opts.verbose = config.verbosity;

    shared.config = std::move(config);
    shared.command = std::move(command);
    shared.rootdir = rootdir;
    shared.color = color;
    return shared;
}

namespace {

using Out = std::variant<PipelineShared, ExitCode>;
using config::PluginCliMap;
using config::PluginValueMap;
namespace plugin = config::cli::plugin;

std::string bin_name() { return std::string(config::cli::kProgramName); }

// The environment values of env-bound plugin options, so a typed plugin flag or an implied `run`
// does not lose them.
PluginValueMap env_values(const PluginCliMap& plugins) {
    PluginValueMap out;
    for (const auto& [module, entry] : plugins) {
        for (const auto& option : entry.second) {
            if (!option.env) continue;
            const char* raw = std::getenv(option.env->c_str());
            if (!raw) continue;
            if (auto value = plugin::typed_value(option.value_type, raw)) out[module][option.name] = std::move(*value);
        }
    }
    return out;
}

void overlay(PluginValueMap& base, const PluginValueMap& top) {
    for (const auto& [module, options] : top)
        for (const auto& [name, value] : options) base[module][name] = value;
}

// The prefix and built-in flag checks; a conflict is printed and ends the invocation.
std::optional<ExitCode> refuse_conflicts(const PluginCliMap& plugins) {
    auto message = plugin::validate_prefix_uniqueness(plugins);
    if (!message) message = plugin::validate_builtin_collisions(plugins, config::cli::VornaleCli::command_def());
    if (!message) return std::nullopt;
    print_err_line("error: " + *message);
    return exit_code::kUsageError;
}

namespace {

// A report file that could never be written (a directory, a folder that cannot be made, a link
// that leads to one, a link or FIFO another user planted) is refused before the tests run, not
// after them; the folders it needs are made now.
std::optional<ExitCode> refuse_report_paths(const Command& command) {
    const auto* run = std::get_if<config::cli::RunArgs>(&command);
    if (!run) return std::nullopt;
    std::optional<ExitCode> refused;
    for (const auto& [option, path] : {std::pair{"--json", &run->json}, std::pair{"--junit-xml", &run->junit_xml}}) {
        if (!*path || (*path)->empty()) continue;
        std::string problem = files::prepare_write_through(**path);
        if (problem.empty()) continue;
        print_err_line(fmt::format("error: {} cannot write its report to {}: {}", option, **path, problem));
        refused = exit_code::kUsageError;
    }
    return refused;
}

}  // namespace

std::optional<ExitCode> validate_command(const Command& command) {
    std::optional<std::string> message;
    if (const auto* a = std::get_if<config::cli::RunArgs>(&command)) message = config::cli::validate(*a);
    else if (const auto* d = std::get_if<config::cli::DebugArgs>(&command)) message = config::cli::validate(*d);
    if (!message) return std::nullopt;
    print_err_line("error: " + *message);
    return exit_code::kUsageError;
}

// Root directory, configuration and shared state of a pipeline command. `plugin_values` is set
// when the plugin options were recognised by hand after the first parse failed on them.
py::Result<Out> configure(Command command, bool use_gitignore, const std::vector<std::string>& argv,
                          std::optional<PluginValueMap> plugin_values) {
    if (auto refused = refuse_missing_targets(command, argv)) return Out(*refused);
    // Every relative path (targets, reports, the root directory) is taken from here; asked now
    // only whether it can still be read.
    std::error_code cwd_error;
    (void)fs::current_path(cwd_error);
    if (cwd_error) {
        print_err_line("error: cannot read the current directory (" + cwd_error.message() + "); run from an existing directory");
        return Out(exit_code::kUsageError);
    }
    absolutize_targets(command);
    if (auto refused = refuse_report_paths(command)) return Out(*refused);
    const auto* paths = path_targets(command);
    std::optional<std::string> start;
    if (paths && !paths->empty()) start = paths->front();
    std::string rootdir = config::find_rootdir(start);
    std::optional<config::Config> loaded = load_config(command, rootdir);
    if (!loaded) return Out(exit_code::kUsageError);
    config::Config config = std::move(*loaded);
    if (!use_gitignore) config.paths.use_gitignore = false;

    if (plugin_values) {
        plugin::merge_plugin_cli_values(config, *plugin_values);
    } else if (!config.features.plugins.empty()) {
        if (auto added = bridge::add_project_import_roots(rootdir, config.paths.paths); !added)
            return pass_error(added);
        auto plugins = bridge::discover_plugin_cli(config.features.plugins, config.features.plugin_settings);
        if (!plugins) return pass_error(plugins);
        if (!plugins->empty()) {
            if (auto refused = refuse_conflicts(*plugins)) return Out(*refused);
            parser::CommandDef extended = plugin::add_plugin_args(config::cli::VornaleCli::command_def(), *plugins);
            auto matches = parser::parse(extended, argv);
            PluginValueMap values;
            if (matches) {
                values = plugin::extract_plugin_values(*matches, *plugins);
            } else {
                using parser::ErrorKind;
                switch (matches.error().kind) {
                    case ErrorKind::UnknownArgument:
                    case ErrorKind::InvalidSubcommand:
                    case ErrorKind::DisplayHelp:
                    case ErrorKind::DisplayVersion:
                        log::debug("_vornale::pipeline", "Phase 2 plugin CLI parse encountered non-fatal error, skipping",
                                   {{"error", matches.error().text}});
                        values = env_values(*plugins);
                        break;
                    default: print_err_line(matches.error().text); return Out(exit_code::kUsageError);
                }
            }
            plugin::merge_plugin_cli_values(config, values);
        }
    }

    auto shared = build_shared(std::move(config), std::move(command), rootdir);
    if (!shared) return pass_error(shared);
    return Out(std::move(*shared));
}

// The subcommands that need no pipeline answer here; the others are configured. `plugin_values`
// is set when the plugin options were recognised by hand after the first parse failed on them.
py::Result<Out> dispatch(Command command, bool use_gitignore, const std::vector<std::string>& argv,
                         std::optional<PluginValueMap> plugin_values) {
    if (auto refused = validate_command(command)) return Out(*refused);
    if (std::holds_alternative<config::cli::EnvArgs>(command)) {
        print_out(helpers::env_string() + "\n");
        return Out(exit_code::kSuccess);
    } else if (const auto* c = std::get_if<config::cli::CompletionsArgs>(&command)) {
        print_out(config::cli::completions::generate(c->shell, config::cli::VornaleCli::command_def(),
                                                     config::cli::kProgramName));
        return Out(exit_code::kSuccess);
    } else if (const auto* i = std::get_if<config::cli::InspectArgs>(&command)) {
        std::string root = config::find_rootdir(std::nullopt);
        std::optional<config::Config> loaded = config::load(root);
        if (!loaded) return Out(exit_code::kUsageError);
        std::expected<void, std::string> outcome;
        {
            py::Unlocked unlocked;
            outcome = inspect::run(*i, *loaded);
        }
        if (!outcome) {
            print_err_line("error: " + outcome.error());
            return Out(exit_code::kTestsFailed);
        }
        return Out(exit_code::kSuccess);
    }
    return configure(std::move(command), use_gitignore, argv, std::move(plugin_values));
}

// After a help request or an unknown argument: the project's plugins may explain it. Nothing
// when they do not, and the first error is handled as usual.
py::Result<std::optional<Out>> plugin_check(const std::vector<std::string>& argv,
                                            const config::cli::parser::ParseError& error) {
    // Searched from where the user stands: a leading subcommand name is not a path.
    std::string root = config::find_rootdir(std::nullopt);
    if (!config::has_plugins_configured(root)) return std::nullopt;
    std::optional<config::Config> loaded = config::load(root);
    if (!loaded) return Out(exit_code::kUsageError);
    if (auto added = bridge::add_project_import_roots(root, loaded->paths.paths); !added)
        return pass_error(added);
    auto plugins = bridge::discover_plugin_cli(loaded->features.plugins, loaded->features.plugin_settings);
    if (!plugins) return pass_error(plugins);
    if (plugins->empty()) return std::nullopt;
    if (auto refused = refuse_conflicts(*plugins)) return Out(*refused);
    parser::CommandDef extended = plugin::add_plugin_args(config::cli::VornaleCli::command_def(), *plugins);

    if (error.kind != parser::ErrorKind::UnknownArgument) {
        const bool long_help = std::find(argv.begin(), argv.end(), "--help") != argv.end();
        print_out(parser::render_help(extended, {}, bin_name(), long_help) + "\n");
        return Out(exit_code::kSuccess);
    }

    PluginValueMap values = env_values(*plugins);
    overlay(values, plugin::recognise_plugin_values(argv, *plugins));
    std::vector<std::string> stripped = plugin::strip_plugin_flags(argv, *plugins);
    auto resolved = config::cli::VornaleCli::resolve(stripped);
    if (!resolved) {
        print_err_line(resolved.error().text);
        return Out(exit_code::kUsageError);
    }
    auto [command, use_gitignore] = std::move(*resolved);
    auto out = dispatch(std::move(command), use_gitignore, argv, std::move(values));
    if (!out) return pass_error(out);
    return std::optional<Out>(std::move(*out));
}

}  // namespace

std::expected<std::variant<PipelineShared, ExitCode>, py::Error> setup(const std::vector<std::string>& args) {
    // What else the machine runs as the run starts, before the run adds anything of its own.
    threads::note_load();
    // No path, option or name can hold a NUL: the system would cut it there and act on another one.
    for (const auto& arg : args) {
        if (arg.find('\0') == std::string::npos) continue;
        std::string shown;
        for (char c : arg) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        print_err_line(fmt::format("error: the argument '{}' holds a NUL character, which no option, path or name "
                                   "can hold",
                                   shown));
        return Out(exit_code::kUsageError);
    }
    std::vector<std::string> argv{std::string(config::cli::kProgramName)};
    argv.insert(argv.end(), args.begin(), args.end());

    auto resolved = config::cli::VornaleCli::resolve(argv);
    if (!resolved) {
        using parser::ErrorKind;
        const auto kind = resolved.error().kind;
        if (kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand ||
            kind == ErrorKind::UnknownArgument) {
            auto checked = plugin_check(argv, resolved.error());
            if (!checked) return pass_error(checked);
            if (*checked) return std::move(**checked);
        }
        return Out(handle_parse_error(resolved.error()));
    }
    auto [command, use_gitignore] = std::move(*resolved);
    return dispatch(std::move(command), use_gitignore, argv, std::nullopt);
}

}  // namespace vornale::pipeline
