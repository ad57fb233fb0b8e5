/*
 * Defines the subcommands and options of the command line and turns an argument list into one
 * typed command. `command_def` builds the definition, `try_parse_from` parses a list against it,
 * and `from_matches` copies the matches into the argument structs by the ids used in the
 * definition. `resolve` sits on top: it reads a list that names no subcommand as `run`, if need be
 * by parsing a rearranged list a second time. Before it returns a command it passes it through
 * `partition_command`, which separates file paths from node IDs for `run` and `debug`. Conflicts
 * between options are checked by the `validate` overloads, which `resolve` does not call.
 */
#include "config/cli/mod.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "config/cli/args.hpp"
#include "core/pass_error.hpp"

namespace vornale::config::cli {

using namespace build;

// Clang defines __GNUC__ as well, so its own macro has to be tested first; in the other order a
// clang build would report "gcc".
std::string compiler_short_name() {
#if defined(__clang__)
    return "clang";
#elif defined(__GNUC__)
    return "gcc";
#else
    return "c++";
#endif
}

namespace {

constexpr const char* kPathsHelp = "Paths to test files/directories, or node IDs (`path::test_name`)";
constexpr const char* kColorHelp = "Color output mode: auto, always, never";

// Rows of one after-help section, each later column starting at the given position.
std::string table(std::string_view heading, std::span<const std::size_t> columns,
                  std::initializer_list<std::initializer_list<std::string_view>> rows) {
    // `columns` needs an entry for each cell of the longest row, because the index is not checked
    // against its size.
    std::string out(heading);
    for (const auto& row : rows) {
        std::string line(columns[0], ' ');
        std::size_t col = 0;
        for (std::string_view cell : row) {
            if (col > 0) {
                // An empty cell ends the row, so an example without a description gets no padding.
                if (cell.empty()) break;
                // Pads up to the start of the next column: "vornale query tests" with its indent
                // of 2 is 21 characters long, so 24 spaces bring the description to position 45. A
                // cell that already reaches the column gets a single space, so the texts never run
                // together.
                if (line.size() < columns[col]) line.append(columns[col] - line.size(), ' ');
                else line += ' ';
            }
            line += cell;
            ++col;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += "\n" + line;
    }
    return out;
}

std::string query_after_help() {
    // The positions are chosen by hand to clear the widest cell that has a neighbour. `protocol()`
    // starts at 2 and ends at 12, one short of the description column at 13, so a longer predicate
    // name needs wider columns to stay aligned.
    static constexpr std::size_t kResources[] = {2, 13};
    static constexpr std::size_t kPredicates[] = {2, 13, 46};
    static constexpr std::size_t kMatchers[] = {2, 18};
    static constexpr std::size_t kExamples[] = {2, 45};
    return table("RESOURCES:", kResources,
                 {{"tests", "Test functions (instant)"},
                  {"fixtures", "Registered fixtures (requires Python)"},
                  {"marks", "Mark decorators (instant)"},
                  {"plugins", "Registered plugins (requires Python)"}}) +
           "\n\n" +
           table("PREDICATES:", kPredicates,
                 {{"name()", "Primary identifier match", "[all resources]"},
                  {"source()", "Source file path match", "[all resources]"},
                  {"mark()", "Has matching mark", "[tests]"},
                  {"shared()", "Is shared fixture", "[fixtures]"},
                  {"autouse()", "Is autouse fixture", "[fixtures]"},
                  {"async()", "Is async", "[tests, fixtures]"},
                  {"protocol()", "Implements protocol", "[plugins]"}}) +
           "\n\n" +
           table("MATCHERS:", kMatchers,
                 {{"name(foo)", "Contains 'foo' (default)"},
                  {"name(=exact)", "Exact match"},
                  {"name(~partial)", "Explicit contains"},
                  {"name(/re.*/)", "Regex match"}}) +
           "\n\n" +
           table("EXAMPLES:", kExamples,
                 {{"vornale query tests", "List all tests"},
                  {"vornale query tests -E 'mark(slow)'", "Tests marked @slow"},
                  {"vornale query tests -E 'async() & !mark(skip)'", ""},
                  {"vornale query fixtures -E 'shared()'", ""},
                  {"vornale query tests --fzf", "Interactive fuzzy finder"},
                  {"vornale query tests --detail test_foo", "Show details for test_foo"},
                  {"vornale query tests --jsonl", "JSON lines output"},
                  {"vornale query tests --count", "Just the count"}});
}

// The first argument of each helper is the id under which `from_matches` later takes the value,
// and the second is the spelling on the command line, as with `show_locals` and `show-locals`.
// Renaming an id in one place only would lose the option's value.
parser::CommandDef debug_command() {
    parser::CommandDef cmd;
    cmd.name = "debug";
    cmd.args.push_back(positional("paths", "PATHS", kPathsHelp, true));
    cmd.args.push_back(flag("always", "always", "Start the debugger before every test (not just on failure)"));
    add_filtering_args(cmd);
    add_failed_filter_args(cmd);
    add_verbosity_args(cmd);
    cmd.args.push_back(with_short(flag("quiet", "quiet", "Quiet output (minimal detail)", "Output"), 'q'));
    cmd.args.push_back(with_values<TbStyle>(value("tb", "tb", "TB", "Traceback style: detail (default), line, no", "Output")));
    cmd.args.push_back(
        flag("show_locals", "show-locals", "Show local variables in diagnostic frames (requires --tb=detail)", "Output"));
    // The "failed" at the end is the mode for an option given without a value, as the help text
    // tells the user; change the two together.
    cmd.args.push_back(attached(
        with_values<KeepTmpMode>(value(
            "keep_tmp", "keep-tmp", "MODE",
            "Preserve `TempDir` contents instead of cleaning up. Bare `--keep-tmp` defaults to failed mode (preserve "
            "on test failure only). Use `--keep-tmp=MODE` with `=` (e.g. `--keep-tmp=always`)",
            "Output")),
        "failed"));
    cmd.args.push_back(with_values<ColorMode>(value("color", "color", "COLOR", kColorHelp, "Output")));
    cmd.about = "Interactive debugger session";
    return cmd;
}

parser::CommandDef query_command() {
    parser::CommandDef cmd;
    cmd.name = "query";
    auto resource = positional("resource", "RESOURCE", "Resource type to query", false, true);
    // The debug rendering capitalizes these names by shifting their first character, so a new
    // resource must start with a lowercase ASCII letter.
    resource.possible_values = {{"tests", "Test functions and parametrize cases"},
                                {"fixtures", "Fixture definitions"},
                                {"marks", "Registered marker names"},
                                {"plugins", "Registered plugins"}};
    cmd.args.push_back(resource);
    cmd.args.push_back(with_short(value("expression", "", "EXPR", "Filter expression (DSL)"), 'E'));
    cmd.args.push_back(flag("fzf", "fzf", "Interactive fuzzy finder"));
    cmd.args.push_back(value("detail", "detail", "ID", "Show a single-item detail card for the given identifier"));
    cmd.args.push_back(flag("jsonl", "jsonl", "Output results as JSON lines (one object per entry)"));
    cmd.args.push_back(flag("count", "count", "Show only the count"));
    cmd.args.push_back(flag("tree", "tree", "Show fixture dependency tree (fixtures only)"));
    cmd.args.push_back(with_values<ColorMode>(value("color", "color", "COLOR", kColorHelp, "Output")));
    cmd.args.push_back(positional("paths", "PATHS", "Paths to test files or directories", true));
    cmd.about = "Query tests, fixtures, marks, or plugins";
    cmd.after_help = query_after_help();
    return cmd;
}

parser::CommandDef inspect_command() {
    parser::CommandDef cmd;
    cmd.name = "inspect";
    cmd.args.push_back(positional("name", "NAME", "Jump directly to a node by name", false));
    add_filtering_args(cmd);
    add_failed_filter_args(cmd);
    cmd.about = "Interactive TUI for test suite introspection";
    return cmd;
}

}  // namespace

// A new subcommand touches three places: the definition here, a branch in `from_matches`, and the
// list in `is_subcommand_name`. Without the branch the command stays empty and `resolve` runs the
// tests instead; without the list entry a mistake in its options is parsed again as arguments of
// `run`.
parser::CommandDef VornaleCli::command_def() {
    parser::CommandDef top;
    top.name = std::string(kProgramName);
    // This is the one option defined at the top level and not on a subcommand, which is why
    // `resolve` puts it in front of the `run` it inserts.
    top.args.push_back(flag("no_use_gitignore", "no-use-gitignore", "Disable .gitignore-aware file filtering"));

    parser::CommandDef run;
    run.name = "run";
    add_run_args(run);
    run.about = "Run tests (default when no subcommand is given)";
    top.subcommands.push_back(std::move(run));
    top.subcommands.push_back(debug_command());
    top.subcommands.push_back(query_command());
    top.subcommands.push_back(inspect_command());

    parser::CommandDef env;
    env.name = "env";
    env.about = fmt::format("Print environment information (version, Python, {}, OS)", compiler_short_name());
    top.subcommands.push_back(std::move(env));

    parser::CommandDef completions;
    completions.name = "completions";
    auto shell = positional("shell", "SHELL", "Shell to generate completions for", false, true);
    // These are the shells `completions::generate` has scripts for; for another name it returns an
    // empty string.
    for (const char* s : {"bash", "elvish", "fish", "powershell", "zsh"}) shell.possible_values.push_back({s, ""});
    completions.args.push_back(shell);
    completions.about = "Print the completion script for a shell (bash, zsh, fish, elvish, powershell)";
    top.subcommands.push_back(std::move(completions));

    parser::CommandDef fixtures;
    fixtures.name = "fixtures";
    fixtures.args.push_back(positional("paths", "PATHS", "Paths to test files or directories", true));
    fixtures.about = "List registered fixtures (deprecated — use `vornale query fixtures`)";
    // The command still works when typed: `from_matches` has a branch for it and
    // `is_subcommand_name` lists it.
    fixtures.hidden = true;
    top.subcommands.push_back(std::move(fixtures));

    top.version = std::string(kVersion);
    top.about = "A fast Python test runner";
    return top;
}

// A list without a subcommand is a success here, with `command` left empty; `resolve` relies on
// that to recognize a bare call.
std::expected<VornaleCli, parser::ParseError> from_matches(parser::Matches m) {
    VornaleCli cli;
    if (auto a = m.take("no_use_gitignore")) cli.no_use_gitignore = a->occurrences > 0;
    if (!m.subcommand) return cli;
    // `s` refers into `m`, which this function holds by value, so the lambdas below can use it
    // until the function returns.
    parser::Matches& s = *m.subcommand;
    // An entry alone does not mean the flag was given; it must also have occurred at least once.
    auto flag_of = [&](std::string_view id) {
        auto a = s.take(id);
        return a && a->occurrences > 0;
    };
    // Gives the first value, and nullopt both for an absent option and for one without values.
    // Callers assign enum fields only when there is a text, so the defaults of the structs
    // survive.
    auto text_of = [&](std::string_view id) -> std::optional<std::string> {
        auto a = s.take(id);
        if (!a || a->values.empty()) return std::nullopt;
        return a->values.front();
    };
    auto list_of = [&](std::string_view id) {
        auto a = s.take(id);
        return a ? a->values : std::vector<std::string>{};
    };
    const std::string& name = m.subcommand_name;
    if (name == "run") {
        // The options of `run` are defined by `add_run_args` and read back by `take_run_args`, so
        // those two have to agree on the ids.
        cli.command = take_run_args(s);
    } else if (name == "debug") {
        DebugArgs d;
        d.paths = list_of("paths");
        d.always = flag_of("always");
        d.filter = take_filtering_args(s);
        d.failed_filter = take_failed_filter_args(s);
        d.verbosity = take_verbosity_args(s);
        d.quiet = flag_of("quiet");
        if (auto t = text_of("tb")) d.tb = from_text<TbStyle>(*t);
        d.show_locals = flag_of("show_locals");
        if (auto t = text_of("keep_tmp")) d.keep_tmp = from_text<KeepTmpMode>(*t);
        if (auto t = text_of("color")) d.color = from_text<ColorMode>(*t);
        cli.command = std::move(d);
    } else if (name == "query") {
        QueryArgs q;
        q.resource = text_of("resource").value_or("tests");
        q.expression = text_of("expression");
        q.fzf = flag_of("fzf");
        q.detail = text_of("detail");
        q.jsonl = flag_of("jsonl");
        q.count = flag_of("count");
        q.tree = flag_of("tree");
        if (auto t = text_of("color")) q.color = from_text<ColorMode>(*t);
        q.paths = list_of("paths");
        cli.command = std::move(q);
    } else if (name == "inspect") {
        InspectArgs i;
        i.name = text_of("name");
        i.filter = take_filtering_args(s);
        i.failed_filter = take_failed_filter_args(s);
        cli.command = std::move(i);
    } else if (name == "env") {
        cli.command = EnvArgs{};
    } else if (name == "completions") {
        cli.command = CompletionsArgs{text_of("shell").value_or("")};
    } else if (name == "fixtures") {
        cli.command = FixturesArgs{list_of("paths")};
    }
    return cli;
}

// Expects the program name as the first element, as in the lists that `resolve` builds. The paths
// of the result may still contain node IDs, since the split happens later in `partition_command`.
std::expected<VornaleCli, parser::ParseError> VornaleCli::try_parse_from(std::span<const std::string> argv) {
    parser::CommandDef def = command_def();
    auto matches = parser::parse(def, argv);
    if (!matches) return pass_error(matches);
    return from_matches(std::move(*matches));
}

namespace {

// Matches whole words only. "help" is listed although `command_def` does not define it, so that a
// failed `vornale help ...` keeps its own error and is not taken for a run on a path named help.
bool is_subcommand_name(std::string_view word) {
    for (std::string_view name : {"run", "debug", "query", "inspect", "env", "completions", "fixtures", "help"})
        if (word == name) return true;
    return false;
}

}  // namespace

// Returns the command and whether .gitignore files are respected. A first parse that yields a
// command is final, one that yields none leads to a plain `run`, and a failed one may be repeated
// with `run` inserted.
std::expected<std::pair<Command, bool>, parser::ParseError> VornaleCli::resolve(std::span<const std::string> argv) {
    const std::string program = argv.empty() ? std::string(kProgramName) : argv[0];
    auto first = try_parse_from(argv);
    if (first) {
        // Read from the first parse because the bare list below does not carry the flag: `vornale
        // --no-use-gitignore` must still give false.
        bool use_gitignore = !first->no_use_gitignore;
        if (first->command) {
            Command command = std::move(*first->command);
            partition_command(command);
            return std::pair{std::move(command), use_gitignore};
        }
        // Parsing an explicit `run`, rather than filling in a RunArgs by hand, gives a bare call
        // the same defaults as `vornale run`.
        std::vector<std::string> bare{program, "run"};
        auto second = try_parse_from(bare);
        if (!second) return pass_error(second);
        // Reached only if `from_matches` gives no command for "run", that is, if it and the
        // definition disagree.
        if (!second->command) {
            parser::CommandDef def = command_def();
            // Keeps what follows the last slash: in "/usr/bin/vornale" that slash is at 8, so the
            // name starts at 9. A program name without a slash is used whole.
            std::string bin = program.substr(program.find_last_of('/') == std::string::npos ? 0 : program.find_last_of('/') + 1);
            return std::unexpected(parser::make_error(parser::ErrorKind::MissingSubcommand,
                                                      "bare `vornale` could not be resolved to `vornale run`", def, bin));
        }
        Command command = std::move(*second->command);
        partition_command(command);
        return std::pair{std::move(command), use_gitignore};
    }
    parser::ParseError error = std::move(first.error());
    // Help and version requests arrive as errors too and must not be retried, or the top-level
    // help would be replaced by that of `run`. With the program name alone there are no words to
    // read differently.
    if (error.is_help_or_version() || argv.size() <= 1) return std::unexpected(std::move(error));
    // A subcommand's own error stands: only a list that names no subcommand is read as `run`.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--no-use-gitignore") continue;
        if (is_subcommand_name(argv[i])) return std::unexpected(std::move(error));
        // Only the first word other than the flag decides. In `vornale tests/ query` that word is
        // `tests/`, so the list goes to `run` and `query` is just another word in it.
        break;
    }
    // Rebuilds the list as program, top-level flags, `run`, then the other words in their order:
    // `vornale tests/ --no-use-gitignore -x` becomes `vornale --no-use-gitignore run tests/ -x`.
    std::vector<std::string> retry{program};
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == "--no-use-gitignore") retry.push_back(argv[i]);
    retry.push_back("run");
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] != "--no-use-gitignore") retry.push_back(argv[i]);
    auto again = try_parse_from(retry);
    if (!again) {
        // The list was meant for `run`: its own complaint (a bad value, two options that conflict)
        // is what the user can act on. An argument neither level knows keeps the first error.
        const bool both_unknown = error.kind == parser::ErrorKind::UnknownArgument &&
                                  again.error().kind == parser::ErrorKind::UnknownArgument;
        return std::unexpected(both_unknown ? std::move(error) : std::move(again.error()));
    }
    // `error` still holds the first failure here, because the branch that moves from it returns.
    if (!again->command) return std::unexpected(std::move(error));
    Command command = std::move(*again->command);
    partition_command(command);
    // The rebuilt list carries the flag, so this parse can answer for it, unlike the bare one
    // above.
    return std::pair{std::move(command), !again->no_use_gitignore};
}

namespace {

// The identity of a path for duplicate checks: separators collapse, interior "." components
// vanish, a leading "." stays. Components never hold "/" or NUL, so joining them with NUL keeps
// distinct paths distinct.
std::string path_key(std::string_view path) {
    std::string key;
    // One character more than the path is enough: the longest case is an absolute path, where "/a"
    // gives a slash, a NUL and "a".
    key.reserve(path.size() + 1);
    if (path.starts_with('/')) key += '/';
    std::size_t i = 0;
    // The bound includes the size itself, where substr still yields an empty part, so a trailing
    // slash adds nothing. "/a//./b/" and "/a/b" both give the parts "/", "a" and "b".
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        // A "." counts only as the very first component, so "./a" and "a" have different keys. A
        // ".." is kept like a normal name: "a/../b" is not reduced to "b", which could be wrong
        // where "a" is a symbolic link.
        if (!part.empty() && !(part == "." && !(key.empty() && i == 0))) {
            if (!key.empty()) key += '\0';
            key.append(part);
        }
        i = j + 1;
    }
    return key;
}

// Paths in order of first appearance, each once; looked up by key so that long argument lists
// stay linear.
class PathList {
public:
    void add(std::string_view path) {
        // insert reports true only for a new key, and the first spelling is stored unchanged:
        // "a//b" followed by "a/b" leaves just "a//b".
        if (seen_.insert(path_key(path)).second) paths_.emplace_back(path);
    }
    // Callable only on an rvalue, which makes the caller write std::move and shows that the list
    // is used up.
    std::vector<std::string> take() && { return std::move(paths_); }

private:
    std::vector<std::string> paths_;
    std::unordered_set<std::string> seen_;
};

}  // namespace

bool has_glob_chars(std::string_view text) {
    if (text.starts_with("\\\\?\\")) text.remove_prefix(4);
    return text.find_first_of("*?[") != std::string_view::npos;
}

// A word containing "::" yields a node ID and also its file as a path: "tests/a.py::test_x" gives
// the whole word as ID and "tests/a.py" as path. Two IDs in one file add that path once, while the
// IDs themselves keep their order and any repeats.
std::pair<std::vector<std::string>, std::vector<NodeId>> partition_positionals(const std::vector<std::string>& words) {
    PathList paths;
    std::vector<NodeId> ids;
    for (const auto& word : words) {
        // The first "::" ends the file part, so "a.py::Group::test_x" still gives "a.py".
        std::size_t sep = word.find("::");
        if (sep != std::string::npos) {
            ids.emplace_back(word);
            std::string_view file = std::string_view(word).substr(0, sep);
            // A pattern in the file part is not the name of one file, so it stays in the ID alone.
            // Plain words with wildcards do go into the paths.
            if (!has_glob_chars(file)) paths.add(file);
        } else {
            paths.add(word);
        }
    }
    return {std::move(paths).take(), std::move(ids)};
}

// Changes `run` and `debug` commands in place and leaves the others alone. Call it once per
// command: after the split no path contains "::", so a second call would replace `node_ids` with
// an empty list.
void partition_command(Command& command) {
    auto split = [](auto& args) {
        auto [paths, ids] = partition_positionals(args.paths);
        args.paths = std::move(paths);
        args.node_ids = std::move(ids);
    };
    if (auto* run = std::get_if<RunArgs>(&command)) split(*run);
    else if (auto* debug = std::get_if<DebugArgs>(&command)) split(*debug);
}

namespace {
constexpr const char* kVerboseBoth = "use -v/-vv or --verbose=LEVEL, not both.";
}

// Returns the message for the first rule broken, or nullopt if none is, so the order of the checks
// decides what a user with several conflicts sees first.
std::optional<std::string> validate(const RunArgs& a) {
    if (a.exitfirst && a.maxfail) return "-x and --maxfail both control when to stop after failures. Use one or the other.";
    // Failures first orders the one serial queue too; the other strategies only order workers.
    if (a.schedule && a.serial && *a.schedule != ScheduleStrategy::FailedFirst) return "--schedule controls parallel worker ordering, which has no effect with --serial.";
    // An absent --tb passes, since detail is the default style; only an explicit other style
    // conflicts. The next check works the same way.
    if (a.show_locals && a.tb && *a.tb != TbStyle::Detail) return "--show-locals requires --tb=detail.";
    if (a.show_internals && a.tb && *a.tb != TbStyle::Detail) return "--show-internals requires --tb=detail.";
    if (a.cov_report && !a.cov) return "--cov-report requires --cov.";
    // The count comes from repeated -v and the level from --verbose=LEVEL, so having both leaves
    // no single verbosity to apply.
    if (a.verbosity.verbose_count > 0 && a.verbosity.verbose) return kVerboseBoth;
    return std::nullopt;
}

std::optional<std::string> validate(const DebugArgs& a) {
    if (a.verbosity.verbose_count > 0 && a.verbosity.verbose) return kVerboseBoth;
    return std::nullopt;
}

}  // namespace vornale::config::cli
