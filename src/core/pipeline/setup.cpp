// Set-up of one invocation: the argument list becomes a command, the subcommands that need no
// pipeline answer here, and the others get their configuration and shared run state.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "config/cli/completions.hpp"
#include "config/cli/mod.hpp"
#include "config/mod.hpp"
#include "core/colors.hpp"
#include "core/pipeline/helpers/env_string.hpp"
#include "core/pipeline/mod.hpp"
#include "core/py/py.hpp"
#include "discovery/stdlib_names.hpp"
#include "discovery/target.hpp"
#include "inspect/app.hpp"

namespace vornale::pipeline {

namespace fs = std::filesystem;
using config::cli::Command;

namespace {

void print_out(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void print_err_line(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The parser reports requests for help and for the version as errors too. Those go to standard
// output and succeed, even when help is shown because an argument was missing; every other kind
// goes to standard error as a usage error.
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

// Null means the command takes no paths, which differs from an empty list. The pointer leads into
// `command`, so it must not be used after the command is moved.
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
    // Without a current directory there is nothing to resolve against, so the targets stay as they
    // were given.
    if (ec) return;
    auto absolute = [&](const std::string& p) {
        // Normalising works on the text alone and does not follow links. From /w, "tests/../pkg/"
        // becomes "/w/pkg/" and then loses its trailing slash; the size check below keeps "/"
        // itself intact.
        std::string out = (fs::path(p).is_absolute() ? fs::path(p) : cwd / p).lexically_normal().string();
        while (out.size() > 1 && out.ends_with('/')) out.pop_back();
        return out;
    };
    // Duplicates are found after normalising, so "t" and "./t/" become one entry; the first
    // occurrence sets the order.
    auto fix_paths = [&](std::vector<std::string>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) {
            std::string a = absolute(p);
            if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
        }
        paths = std::move(out);
    };
    auto fix_ids = [&](std::vector<NodeId>& ids) {
        for (auto& id : ids) {
            // Only the part before the first "::" is a path: from /w, "t/a.py::T::f" becomes
            // "/w/t/a.py::T::f". An id without "::" is left alone. `text` views into `id`, so the
            // new string is built in full before `id` is replaced.
            std::string_view text = id.view();
            std::size_t sep = text.find("::");
            if (sep == std::string_view::npos) continue;
            id = NodeId(absolute(std::string(text.substr(0, sep))) + std::string(text.substr(sep)));
        }
    };
    if (auto* a = std::get_if<config::cli::RunArgs>(&command)) {
        fix_paths(a->paths);
        fix_ids(a->node_ids);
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

// Gathers every missing path before it answers, so one message names them all. nullopt means the
// command may go on, which includes commands without paths.
std::optional<ExitCode> refuse_missing_targets(const Command& command) {
    const auto* paths = path_targets(command);
    if (!paths) return std::nullopt;
    std::vector<std::string> missing;
    for (const auto& p : *paths) {
        std::error_code ec;
        (void)fs::status(p, ec);
        // An error is set for a path that does not exist and also for one that cannot be looked
        // up, such as a dangling link or an entry below a directory that may not be searched.
        if (ec) missing.push_back(p);
    }
    if (missing.empty()) return std::nullopt;
    std::fputs(discovery::target::render_missing_paths(missing).c_str(), stderr);
    std::fflush(stderr);
    return exit_code::kUsageError;
}

// Starts from the configuration of the root directory and merges in the arguments of the given
// command; a command without a merge step gets the loaded configuration unchanged.
config::Config load_config(const Command& command, const std::string& rootdir) {
    config::Config loaded = config::load(rootdir);
    if (const auto* a = std::get_if<config::cli::RunArgs>(&command)) return config::merge_run_args(std::move(loaded), *a);
    if (const auto* a = std::get_if<config::cli::DebugArgs>(&command)) return config::merge_debug_args(std::move(loaded), *a);
    if (const auto* a = std::get_if<config::cli::QueryArgs>(&command)) return config::merge_query_args(std::move(loaded), *a);
    if (const auto* a = std::get_if<config::cli::FixturesArgs>(&command)) {
        // The fixtures command is treated as a query for the resource "fixtures", so the two share
        // one merge.
        config::cli::QueryArgs q;
        q.paths = a->paths;
        q.resource = "fixtures";
        return config::merge_query_args(std::move(loaded), q);
    }
    return loaded;
}

// Fails only when the interpreter's path cannot be read from `sys`; the Python error is then
// handed to the caller and the half-filled state is dropped.
py::Result<PipelineShared> build_shared(config::Config config, Command command, const std::string& rootdir) {
    PipelineShared shared;
    shared.cache = execution::TestCache::load(rootdir);
    const bool stdout_tty = ::isatty(1) == 1;
    const bool debug = std::holds_alternative<config::execution_mode::Debug>(config.execution);
    bool color = false;
    switch (config.color) {
        case config::ColorMode::Always:
            colors::force_stdout_colors();
            color = true;
            break;
        case config::ColorMode::Never: color = false; break;
        // Auto asks for a terminal or a debugging session, and for the colour switch to agree as
        // well. A plain run into a pipe is therefore uncoloured whatever the switch says.
        case config::ColorMode::Auto: color = (stdout_tty || debug) && colors::stdout_colors_enabled(); break;
    }
    // A debugging session is never given the terminal display, even on a terminal.
    shared.use_tty = stdout_tty && !debug;
    discovery::init_stdlib_names();

    auto sys = py::import("sys");
    if (!sys) return std::unexpected(std::move(sys.error()));
    auto executable = py::getattr(sys->get(), "executable");
    if (!executable) return std::unexpected(std::move(executable.error()));
    auto text = py::to_string(executable->get());
    if (!text) return std::unexpected(std::move(text.error()));
    shared.python_executable = std::move(*text);

    const auto* run = std::get_if<config::cli::RunArgs>(&command);
    // Any verbosity other than Normal turns on tips and warnings. For commands other than run it
    // is the only way to get them, as the two flags are read from RunArgs alone.
    const bool chatty = config.verbosity != config::Verbosity::Normal;
    auto& opts = shared.reporter_opts;
    opts.durations = config.durations;
    opts.strict_suite_lines.clear();
    // Nothing has been collected yet, so the counts start at zero; make_error_reporter sets
    // `collected` on its own copy of these options.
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

    // Moved last, because the lines above still read `config`, and `run` points into `command`.
    shared.config = std::move(config);
    shared.command = std::move(command);
    shared.rootdir = rootdir;
    shared.color = color;
    return shared;
}

// There are three ways out: the shared state when a pipeline should run, an exit code when the
// invocation is already answered or refused, and a Python error when the state could not be built.
std::expected<std::variant<PipelineShared, ExitCode>, py::Error> setup(const std::vector<std::string>& args) {
    using Out = std::variant<PipelineShared, ExitCode>;
    // The program name is put in front because `args` holds only what follows it, while the parser
    // is given a full argument list.
    std::vector<std::string> argv{std::string(config::cli::kProgramName)};
    argv.insert(argv.end(), args.begin(), args.end());

    auto resolved = config::cli::VornaleCli::resolve(argv);
    if (!resolved) return Out(handle_parse_error(resolved.error()));
    auto [command, use_gitignore] = std::move(*resolved);

    if (const auto* a = std::get_if<config::cli::RunArgs>(&command)) {
        if (auto message = config::cli::validate(*a)) {
            print_err_line("error: " + *message);
            return Out(exit_code::kUsageError);
        }
    } else if (const auto* d = std::get_if<config::cli::DebugArgs>(&command)) {
        if (auto message = config::cli::validate(*d)) {
            print_err_line("error: " + *message);
            return Out(exit_code::kUsageError);
        }
    } else if (std::holds_alternative<config::cli::EnvArgs>(command)) {
        print_out(helpers::env_string() + "\n");
        return Out(exit_code::kSuccess);
    } else if (const auto* c = std::get_if<config::cli::CompletionsArgs>(&command)) {
        print_out(config::cli::completions::generate(c->shell, config::cli::VornaleCli::command_def(),
                                                     config::cli::kProgramName));
        return Out(exit_code::kSuccess);
    } else if (const auto* i = std::get_if<config::cli::InspectArgs>(&command)) {
        // Inspect takes no targets, so the root search gets no starting path. It returns from this
        // branch and never reaches the target checks or build_shared.
        std::string root = config::find_rootdir(std::nullopt);
        config::Config loaded = config::load(root);
        // Declared outside the block so that it outlives `unlocked`, which covers just the call to
        // inspect::run and is gone before the result is read.
        std::expected<void, std::string> outcome;
        {
            py::Unlocked unlocked;
            outcome = inspect::run(*i, loaded);
        }
        if (!outcome) {
            print_err_line("error: " + outcome.error());
            return Out(exit_code::kTestsFailed);
        }
        return Out(exit_code::kSuccess);
    }

    // Checked before the targets are made absolute, so the message shows the paths as the user
    // typed them.
    if (auto refused = refuse_missing_targets(command)) return Out(*refused);
    absolutize_targets(command);
    const auto* paths = path_targets(command);
    std::optional<std::string> start;
    // Only the first path steers the search for the root directory: with "a" and "b" it starts
    // from the absolute form of "a".
    if (paths && !paths->empty()) start = paths->front();
    std::string rootdir = config::find_rootdir(start);
    config::Config config = load_config(command, rootdir);
    // The command line can only switch this off; a false from the configuration stays false.
    if (!use_gitignore) config.paths.use_gitignore = false;

    // `command` is moved here, so `paths`, which points into it, must not be used from this line
    // on.
    auto shared = build_shared(std::move(config), std::move(command), rootdir);
    if (!shared) return std::unexpected(std::move(shared.error()));
    return Out(std::move(*shared));
}

}  // namespace vornale::pipeline
