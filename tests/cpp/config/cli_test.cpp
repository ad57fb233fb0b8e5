/*
 * Checks the command line from raw words to parsed structs, error texts, path partitioning and the
 * rules between options. A word list goes through argv_of and then either try_parse_from, which
 * takes the words as they stand, or resolve, which can also retry them as arguments of `run`. The
 * helpers run_of and error_of narrow the result to its success or failure side and fail the test
 * when the other side comes back. Help and version output also arrive as errors, so the help tests
 * read them through error_of. Many messages are compared whole, so a change of wording or spacing
 * shows up here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/cli/mod.hpp"
#include "../core/hostile_text.hpp"
#include "config/cli/parser.hpp"

namespace vornale::config::cli {
namespace {

using parser::ErrorKind;

// An empty word list still yields one element, the program name, so `parse({})` tests a bare
// invocation and not an empty argument vector.
std::vector<std::string> argv_of(std::vector<const char*> words) {
    std::vector<std::string> out{"vornale"};
    for (const char* w : words) out.emplace_back(w);
    return out;
}

// Returns the result unopened, for tests that need the error kind or another subcommand's
// arguments, which run_of and error_of do not give.
std::expected<VornaleCli, parser::ParseError> parse(std::vector<const char*> words) {
    auto argv = argv_of(words);
    return VornaleCli::try_parse_from(argv);
}

// A failed parse is recorded together with the parser's text, and default arguments are returned
// so that the caller can carry on. Use it for words that select `run`: with another subcommand
// std::get throws std::bad_variant_access.
RunArgs run_of(std::vector<const char*> words) {
    auto parsed = parse(words);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text);
    if (!parsed || !parsed->command) return {};
    return std::get<RunArgs>(*parsed->command);
}

// An unexpected success is recorded here and gives the empty string. The record matters for
// callers that check that some text is absent, since an empty string would pass such a check.
std::string error_of(std::vector<const char*> words) {
    auto parsed = parse(words);
    EXPECT_FALSE(parsed.has_value());
    return parsed ? std::string() : parsed.error().text;
}

// Enum values are matched with case, so 'Detail' and 'AUTO' are both refused. A tip appears when
// an accepted value is close to the typed one: 'tset' leads to 'tests', while 'AUTO' and 'on' get
// no suggestion.
TEST(CliEnumErrors, InvalidValueLayoutWithAndWithoutTip) {
    struct Case {
        std::vector<const char*> words;
        std::string expected;
    };
    // This tail closes the message with one blank line before it, whether or not a tip comes
    // first.
    const std::string more = "\n\nFor more information, try '--help'.";
    // The option's notation in the message shows how it takes a value: '--tb <TB>' needs one,
    // while '--verbose[=<LEVEL>]' takes it attached with '='. An empty value, given as a separate
    // empty word or as `--strict=`, is reported as missing and not as invalid.
    std::vector<Case> cases = {
        {{"run", "--tb", "Detail"},
         "error: invalid value 'Detail' for '--tb <TB>'\n  [possible values: detail, line, no]\n\n  tip: a similar value "
         "exists: 'detail'" + more},
        {{"run", "--color", "AUTO"}, "error: invalid value 'AUTO' for '--color <COLOR>'\n  [possible values: auto, always, never]" + more},
        {{"run", "--tb", "none"},
         "error: invalid value 'none' for '--tb <TB>'\n  [possible values: detail, line, no]\n\n  tip: a similar value exists: 'no'" + more},
        {{"run", "--verbose=detail"},
         "error: invalid value 'detail' for '--verbose[=<LEVEL>]'\n  [possible values: normal, detailed, full]\n\n  tip: a "
         "similar value exists: 'detailed'" + more},
        {{"run", "--schedule", "rand"},
         "error: invalid value 'rand' for '--schedule <SCHEDULE>'\n  [possible values: longest-first, failed-first, random]\n\n"
         "  tip: a similar value exists: 'random'" + more},
        {{"run", "--keep-tmp=fail"},
         "error: invalid value 'fail' for '--keep-tmp[=<MODE>]'\n  [possible values: cleanup, failed, always]\n\n  tip: a "
         "similar value exists: 'failed'" + more},
        {{"run", "--strict=on"}, "error: invalid value 'on' for '--strict[=<MODE>]'\n  [possible values: abort, enforce, off]" + more},
        {{"run", "--tb", ""},
         "error: a value is required for '--tb <TB>' but none was supplied\n  [possible values: detail, line, no]" + more},
        {{"run", "--strict="},
         "error: a value is required for '--strict[=<MODE>]' but none was supplied\n  [possible values: abort, enforce, off]" + more},
        {{"query", "tset"},
         "error: invalid value 'tset' for '<RESOURCE>'\n  [possible values: tests, fixtures, marks, plugins]\n\n  tip: a "
         "similar value exists: 'tests'" + more},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.words), c.expected);
}

// Unlike the enum options, `auto` is accepted here in any mix of case. A number may have a leading
// plus sign or zeros, so '+3' and '003' both mean 3.
TEST(CliWorkers, TextFormsAndErrors) {
    EXPECT_EQ(run_of({"run", "-n", "auto"}).workers, WorkerCount::automatic());
    EXPECT_EQ(run_of({"run", "-n", "AUTO"}).workers, WorkerCount::automatic());
    EXPECT_EQ(run_of({"run", "--workers", "Auto"}).workers, WorkerCount::automatic());
    EXPECT_EQ(run_of({"run", "-n", "+3"}).workers, WorkerCount::fixed(3));
    EXPECT_EQ(run_of({"run", "-n", "003"}).workers, WorkerCount::fixed(3));
    // This is 2^64 - 1, the largest 64-bit unsigned value, attached to the short option without a
    // space. The next number up, ending in 616, is among the refused words below.
    EXPECT_EQ(run_of({"run", "-n18446744073709551615"}).workers, WorkerCount::fixed(18446744073709551615ULL));
    const std::string more = "\n\nFor more information, try '--help'.";
    // Zero is a readable number below the minimum, so it gets a message of its own. The value is
    // quoted as typed ('+0' stays '+0'), and the option appears under its long name even when `-n`
    // was used.
    EXPECT_EQ(error_of({"run", "-n", "0"}), "error: invalid value '0' for '--workers <N>': worker count must be at least 1" + more);
    EXPECT_EQ(error_of({"run", "--workers=+0"}), "error: invalid value '+0' for '--workers <N>': worker count must be at least 1" + more);
    // The '=' form matters for '-3': attached, it reaches the number check, whereas a separate
    // word that starts with a dash can be taken for an option, as `--maxfail -1` shows further
    // down.
    for (const char* bad : {"-3", "3.0", " 3", "+", "18446744073709551616", "aut0"}) {
        std::string word = std::string("--workers=") + bad;
        auto argv = std::vector<std::string>{"vornale", "run", word};
        auto parsed = VornaleCli::try_parse_from(argv);
        // Must be fatal, because calling error() on a result that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().text, fmt::format("error: invalid value '{0}' for '--workers <N>': expected \"auto\" or a "
                                                   "positive integer, got \"{0}\"",
                                                   bad) + more);
    }
}

TEST(CliRun, FlagsValuesAndOptionalAttachedValues) {
    // Options that were not typed stay empty and take no default, so "not given" remains distinct
    // from the value that a bare `--strict` or `--keep-tmp` fills in below.
    RunArgs none = run_of({"run"});
    EXPECT_TRUE(none.paths.empty());
    EXPECT_FALSE(none.maxfail || none.strict || none.keep_tmp || none.workers || none.filter.affected);
    EXPECT_FALSE(none.exitfirst || none.quiet || none.cov);

    EXPECT_EQ(run_of({"run", "--strict"}).strict, StrictMode::Abort);
    EXPECT_EQ(run_of({"run", "--strict=off"}).strict, StrictMode::Off);
    // An optional value has to be attached with '='. Here `off` is a separate word, so `--strict`
    // takes its bare meaning, Abort, and `off` becomes a path to run.
    RunArgs spaced = run_of({"run", "--strict", "off"});
    EXPECT_EQ(spaced.strict, StrictMode::Abort);
    EXPECT_EQ(spaced.paths, std::vector<std::string>{"off"});
    EXPECT_EQ(run_of({"run", "--keep-tmp"}).keep_tmp, KeepTmpMode::Failed);
    EXPECT_EQ(run_of({"run", "--keep-tmp=always"}).keep_tmp, KeepTmpMode::Always);
    EXPECT_EQ(run_of({"run", "--verbose"}).verbosity.verbose, Verbosity::Detailed);
    // The bare flag and `--affected=` both store an empty string, which still counts as given; the
    // optional is unset when the flag is left out.
    EXPECT_EQ(run_of({"run", "--affected"}).filter.affected, "");
    EXPECT_EQ(run_of({"run", "--affected="}).filter.affected, "");
    EXPECT_EQ(run_of({"run", "--affected=dev"}).filter.affected, "dev");

    // Zero is accepted for these two options, in contrast to the worker count.
    EXPECT_EQ(run_of({"run", "--maxfail", "0"}).maxfail, 0u);
    EXPECT_EQ(run_of({"run", "--maxfail", "+3"}).maxfail, 3u);
    EXPECT_EQ(run_of({"run", "--timeout=0"}).timeout, 0u);
    // Packed and repeated short flags add up to the same kind of count. The count is kept apart
    // from the level set by `--verbose`, which lets validation later refuse the use of both.
    EXPECT_EQ(run_of({"run", "-vv"}).verbosity.verbose_count, 2);
    EXPECT_EQ(run_of({"run", "-v", "-v", "-v"}).verbosity.verbose_count, 3);
    EXPECT_EQ(run_of({"run", "--failed", "first"}).failed_filter.failed, FailedMode::First);
    EXPECT_TRUE(run_of({"run", "-q"}).quiet);
    EXPECT_TRUE(run_of({"run", "--quiet"}).quiet);

    // Options may stand between paths; the paths keep the order in which they were typed.
    RunArgs mixed = run_of({"run", "a.py", "-x", "b.py"});
    EXPECT_EQ(mixed.paths, (std::vector<std::string>{"a.py", "b.py"}));
    EXPECT_TRUE(mixed.exitfirst);
    // Words after `--` are positional even if they look like options, so `-x` is a path here and
    // exitfirst stays off.
    RunArgs after = run_of({"run", "--", "-x"});
    EXPECT_EQ(after.paths, std::vector<std::string>{"-x"});
    EXPECT_FALSE(after.exitfirst);
    RunArgs reports = run_of({"run", "--json", "report.json", "--junit-xml", "report.xml"});
    EXPECT_EQ(reports.json, "report.json");
    EXPECT_EQ(reports.junit_xml, "report.xml");
}

// Fixes the kind of each refusal apart from its wording, so that callers can branch on the kind.
TEST(CliRun, RefusedByTheParser) {
    struct Case {
        std::vector<const char*> words;
        ErrorKind kind;
    };
    // `--maxfail -1` lacks a value because `-1` is read as an option, while `--maxfail=-1` hands
    // over the text and fails on the number. Conflicts are found in either order of typing. Long
    // names are not completed from a prefix, so `--qui` is unknown. `--version` and
    // `--no-use-gitignore` belong to the top level and are unknown after `run`.
    std::vector<Case> cases = {
        {{"run", "--exitfirst"}, ErrorKind::UnknownArgument},
        {{"run", "--maxfail", "-1"}, ErrorKind::MissingValue},
        {{"run", "--maxfail=-1"}, ErrorKind::ValueValidation},
        {{"run", "--maxfail", "3.5"}, ErrorKind::ValueValidation},
        {{"run", "--maxfail", "18446744073709551616"}, ErrorKind::ValueValidation},
        {{"run", "--maxfail"}, ErrorKind::MissingValue},
        {{"run", "--tb", "LINE"}, ErrorKind::InvalidValue},
        {{"run", "--color", "Always"}, ErrorKind::InvalidValue},
        {{"run", "-n", "4", "--serial"}, ErrorKind::ArgumentConflict},
        {{"run", "--serial", "-n", "4"}, ErrorKind::ArgumentConflict},
        {{"run", "-q", "-q"}, ErrorKind::ArgumentRepeated},
        {{"run", "--tb", "line", "--tb", "no"}, ErrorKind::ArgumentRepeated},
        {{"run", "--json", "a.json", "--json", "b.json"}, ErrorKind::ArgumentRepeated},
        {{"run", "--lf", "--failed", "only"}, ErrorKind::ArgumentConflict},
        {{"run", "--failed=first", "--ff"}, ErrorKind::ArgumentConflict},
        {{"run", "--lf", "--ff"}, ErrorKind::ArgumentConflict},
        {{"run", "--quiet=yes"}, ErrorKind::UnexpectedValue},
        {{"run", "--qui"}, ErrorKind::UnknownArgument},
        {{"run", "--no-use-gitignore"}, ErrorKind::UnknownArgument},
        {{"run", "--version"}, ErrorKind::UnknownArgument},
        {{"query"}, ErrorKind::MissingRequiredArgument},
        {{"completions"}, ErrorKind::MissingRequiredArgument},
        {{"env", "extra"}, ErrorKind::UnknownArgument},
        {{"tests/unit"}, ErrorKind::InvalidSubcommand},
        {{"--help"}, ErrorKind::DisplayHelp},
        {{"help", "run"}, ErrorKind::DisplayHelp},
        {{"-V"}, ErrorKind::DisplayVersion},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.words);
        ASSERT_FALSE(parsed.has_value()) << c.words.front();
        // The parser's text is printed because most cases begin with `run`, so the first word
        // alone would not tell which one failed.
        EXPECT_EQ(parsed.error().kind, c.kind) << parsed.error().text;
    }
    // Version text comes without an `error:` prefix and ends with a line break, ready to print.
    EXPECT_EQ(error_of({"--version"}), "vornale 4.0.0\n");
    // The message uses the long name `--workers` although `-n` was typed, and the usage line is
    // that of the subcommand, not of the top level.
    EXPECT_EQ(error_of({"run", "-n", "4", "--serial"}),
              "error: the argument '--serial' cannot be used with '--workers <N>'\n\nUsage: vornale run [OPTIONS] "
              "[PATHS]...\n\nFor more information, try '--help'.");
}

// Refusal must depend on the encoding alone: a sample without an invalid byte has to be accepted
// as a path, however odd its text is.
TEST(CliRun, ArgumentsThatAreNotUtf8AreRefused) {
    for (const auto& c : vornale::testing::hostile_texts()) {
        SCOPED_TRACE(c.name);
        // The copy owns a terminated buffer for c_str() and has to live until parse returns. The
        // word is read up to its first zero byte.
        std::string word(c.bytes);
        auto parsed = parse({"run", word.c_str()});
        if (c.first_invalid) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidUtf8);
        } else {
            EXPECT_TRUE(parsed.has_value()) << parsed.error().text;
        }
    }
}

TEST(CliGrammar, OtherSubcommands) {
    // `--affected` and `--keep-tmp` take a value only when it is attached, so `tests` and `always`
    // end up as paths and keep_tmp gets its bare value, Failed. The parser also lets `-v` and
    // `--verbose=full` through together; refusing that pair is left to validate.
    auto debug = parse({"debug", "--affected", "tests", "--keep-tmp", "always", "-v", "--verbose=full"});
    ASSERT_TRUE(debug);
    // This reference points into the parsed result, so `debug` has to outlive it.
    const auto& d = std::get<DebugArgs>(*debug->command);
    EXPECT_EQ(d.filter.affected, "");
    EXPECT_EQ(d.keep_tmp, KeepTmpMode::Failed);
    EXPECT_EQ(d.paths, (std::vector<std::string>{"tests", "always"}));
    EXPECT_EQ(d.verbosity.verbose_count, 1);
    EXPECT_EQ(d.verbosity.verbose, Verbosity::Full);

    // The first positional is the resource and later ones are paths. `a::b` is still an ordinary
    // path string at this stage; partition_positionals is what separates node ids from paths.
    auto query = parse({"query", "fixtures", "-E", "shared()", "--tree", "a::b"});
    ASSERT_TRUE(query);
    const auto& q = std::get<QueryArgs>(*query->command);
    EXPECT_EQ(q.resource, "fixtures");
    EXPECT_EQ(q.expression, "shared()");
    EXPECT_TRUE(q.tree);
    EXPECT_EQ(q.paths, std::vector<std::string>{"a::b"});

    auto inspect = parse({"inspect", "test_x", "--lf"});
    ASSERT_TRUE(inspect);
    EXPECT_EQ(std::get<InspectArgs>(*inspect->command).name, "test_x");
    EXPECT_TRUE(std::get<InspectArgs>(*inspect->command).failed_filter.lf);

    auto completions = parse({"completions", "zsh"});
    ASSERT_TRUE(completions);
    EXPECT_EQ(std::get<CompletionsArgs>(*completions->command).shell, "zsh");

    auto fixtures = parse({"fixtures", "tests"});
    ASSERT_TRUE(fixtures);
    EXPECT_EQ(std::get<FixturesArgs>(*fixtures->command).paths, std::vector<std::string>{"tests"});

    // No words at all is a valid parse without a command. Choosing `run` in that case is the work
    // of resolve, not of the parser.
    auto top = parse({});
    ASSERT_TRUE(top);
    EXPECT_FALSE(top->no_use_gitignore);
    EXPECT_FALSE(top->command);
    auto flag = parse({"--no-use-gitignore", "run"});
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag->no_use_gitignore);
}

TEST(CliHelp, SectionsAndHiddenCommands) {
    std::string top = error_of({"--help"});
    // The spaces around each name tie the match to an indented list entry and not to the same word
    // inside a sentence.
    for (const char* shown : {"  run ", "  debug ", "  query ", "  inspect ", "  env ", "  completions ", "  help "})
        EXPECT_NE(top.find(shown), std::string::npos) << shown;
    // `fixtures` is left out of the list, although the test above shows that it still parses.
    EXPECT_EQ(top.find("fixtures "), std::string::npos);

    std::string run = error_of({"run", "--help"});
    // A missing heading gives npos, the largest size_t. Once the last position is known to be
    // real, the chain of less-than checks below proves that the other three headings exist and
    // that their order is right.
    std::size_t filtering = run.find("\nFiltering:\n"), output = run.find("\nOutput:\n"),
                execution = run.find("\nExecution:\n"), reports = run.find("\nReports:\n");
    ASSERT_NE(reports, std::string::npos);
    EXPECT_LT(filtering, output);
    EXPECT_LT(output, execution);
    EXPECT_LT(execution, reports);
    EXPECT_LT(run.find("  -v..."), run.find("  -q, --quiet"));
    // Descriptions line up behind the longest name: `longest-first:` is followed by one space and
    // `random:` by eight, so both texts start in the same column.
    EXPECT_NE(run.find("          Possible values:\n          - longest-first: Longest modules first"), std::string::npos);
    EXPECT_NE(run.find("          - random:        Random order"), std::string::npos);

    // The short form keeps the values inline in brackets, and the block with one value per line
    // must be absent.
    std::string short_run = error_of({"run", "-h"});
    EXPECT_NE(short_run.find("[possible values: longest-first, failed-first, random]"), std::string::npos);
    EXPECT_EQ(short_run.find("Possible values:"), std::string::npos);

    std::string query = error_of({"query", "-h"});
    const std::string tail =
        "EXAMPLES:\n"
        "  vornale query tests                        List all tests\n"
        "  vornale query tests -E 'mark(slow)'        Tests marked @slow\n"
        "  vornale query tests -E 'async() & !mark(skip)'\n"
        "  vornale query fixtures -E 'shared()'\n"
        "  vornale query tests --fzf                  Interactive fuzzy finder\n"
        "  vornale query tests --detail test_foo      Show details for test_foo\n"
        "  vornale query tests --jsonl                JSON lines output\n"
        "  vornale query tests --count                Just the count\n";
    // Without this check a shorter help text would make the unsigned subtraction below wrap
    // around, and substr would throw.
    ASSERT_GE(query.size(), tail.size());
    EXPECT_EQ(query.substr(query.size() - tail.size()), tail);
    EXPECT_NE(query.find("  protocol() Implements protocol              [plugins]\n"), std::string::npos);
    EXPECT_NE(query.find("  name(~partial)  Explicit contains\n"), std::string::npos);
}

// On success resolve gives a pair: the command to execute, and a flag that is true unless
// `--no-use-gitignore` was typed.
TEST(CliResolve, BareRetryAndSubcommandErrors) {
    auto resolve = [](std::vector<const char*> words) {
        auto argv = argv_of(words);
        return VornaleCli::resolve(argv);
    };
    auto bare = resolve({});
    ASSERT_TRUE(bare);
    EXPECT_TRUE(std::holds_alternative<RunArgs>(bare->first));
    EXPECT_TRUE(bare->second);

    auto flag_only = resolve({"--no-use-gitignore"});
    ASSERT_TRUE(flag_only);
    EXPECT_FALSE(flag_only->second);

    // The plain parser calls this word an invalid subcommand. Here it is read again as an argument
    // of `run` and becomes a path.
    auto path = resolve({"tests/unit"});
    ASSERT_TRUE(path);
    EXPECT_EQ(std::get<RunArgs>(path->first).paths, std::vector<std::string>{"tests/unit"});

    // `-x` belongs to `run` and the other flag to the top level. Putting `run` in front of both
    // words would be refused, as late_flag below shows, so the retry has to keep the two apart.
    auto moved = resolve({"-x", "--no-use-gitignore"});
    ASSERT_TRUE(moved);
    EXPECT_TRUE(std::get<RunArgs>(moved->first).exitfirst);
    EXPECT_FALSE(moved->second);

    // When the words make no sense as `run` arguments either, the error shown carries the
    // top-level usage line.
    auto unknown = resolve({"--bogus"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::UnknownArgument);
    EXPECT_NE(unknown.error().text.find("Usage: vornale [OPTIONS] [COMMAND]"), std::string::npos);

    // A subcommand's own error is not hidden behind a retry as `run`.
    auto query = resolve({"query"});
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().kind, ErrorKind::MissingRequiredArgument);
    auto late_flag = resolve({"run", "--no-use-gitignore"});
    ASSERT_FALSE(late_flag);
    EXPECT_EQ(late_flag.error().kind, ErrorKind::UnknownArgument);

    // A request for help has to come back as help and must not turn into a run.
    auto help = resolve({"--help"});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().kind, ErrorKind::DisplayHelp);
}

TEST(CliPartition, PathsAndNodeIds) {
    // Duplicates are found on a normalised form in which a trailing slash, a doubled slash and an
    // inner `.` do not count, but the first spelling is the one kept: `t/./u` stays and `t//u` is
    // dropped. A leading `./` does count, so `./tests` is listed beside `tests`.
    auto [paths, ids] = partition_positionals({"a.py", "a.py/", "b.py::test_x", "b.py::test_x", "tests", "tests/",
                                               "./tests", "t/./u", "t//u", "c*.py::test_a", "d.py::test_*"});
    EXPECT_EQ(paths, (std::vector<std::string>{"a.py", "b.py", "tests", "./tests", "t/./u", "d.py"}));
    // Node ids keep their duplicates, so `b.py::test_x` appears twice while its file is listed
    // once. `c*.py` has a wildcard in the file part and adds no path; `d.py::test_*` has it in the
    // test name and still adds `d.py`.
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0].view(), "b.py::test_x");
    EXPECT_EQ(ids[1].view(), "b.py::test_x");
    EXPECT_EQ(ids[2].view(), "c*.py::test_a");
}

TEST(CliPartition, AbsoluteAndRootPathsKeepTheirIdentity) {
    // Nine words reduce to four paths. `//a/` and `/./a` repeat `/a`, `/.` repeats `/`, `.`
    // repeats `./`, and `a/.` repeats `a`. The leading slash must survive normalisation, or `/a`
    // and `a` would merge.
    auto [paths, ids] = partition_positionals({"/a", "a", "//a/", "/", "/.", "./", ".", "a/.", "/./a"});
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "a", "/", "./"}));
    EXPECT_TRUE(ids.empty());
}

TEST(CliPartition, LongListsKeepFirstAppearanceOrder) {
    // Builds 50,000 distinct files, then 7,143 other spellings of some of them, then ten node ids
    // whose files are already listed, so the path count must stay at 50,000. Comparing each word
    // with the whole list so far would take over a billion steps.
    std::vector<std::string> words;
    for (int i = 0; i < 50000; ++i) words.push_back(fmt::format("t/test_{}.py", i));
    for (int i = 0; i < 50000; i += 7) words.push_back(fmt::format("t//test_{}.py/", i));
    for (int i = 0; i < 50000; i += 5000) words.push_back(fmt::format("t/test_{}.py::test_x", i));
    auto [paths, ids] = partition_positionals(words);
    ASSERT_EQ(paths.size(), 50000u);
    EXPECT_EQ(paths.front(), "t/test_0.py");
    EXPECT_EQ(paths[49999], "t/test_49999.py");
    EXPECT_EQ(ids.size(), 10u);
}

// These combinations pass the parser, because each option is valid alone; validate looks at what
// they mean together.
TEST(CliValidate, SixChecksInOrder) {
    // Going through resolve lets a case leave out `run`. No complaint is turned into the empty
    // string, which the accepted combinations at the end expect.
    auto message = [](std::vector<const char*> words) {
        auto argv = argv_of(words);
        auto resolved = VornaleCli::resolve(argv);
        EXPECT_TRUE(resolved);
        if (auto* r = std::get_if<RunArgs>(&resolved->first)) return validate(*r).value_or("");
        return validate(std::get<DebugArgs>(resolved->first)).value_or("");
    };
    // The value 0 does not excuse the pair: what counts is that `--maxfail` was given.
    EXPECT_EQ(message({"-x", "--maxfail", "0"}), "-x and --maxfail both control when to stop after failures. Use one or the other.");
    EXPECT_EQ(message({"--schedule", "random", "--serial"}),
              "--schedule controls parallel worker ordering, which has no effect with --serial.");
    EXPECT_EQ(message({"--show-locals", "--tb", "line"}), "--show-locals requires --tb=detail.");
    EXPECT_EQ(message({"--show-internals", "--tb", "no"}), "--show-internals requires --tb=detail.");
    EXPECT_EQ(message({"--cov-report", "html"}), "--cov-report requires --cov.");
    EXPECT_EQ(message({"-v", "--verbose=full"}), "use -v/-vv or --verbose=LEVEL, not both.");
    EXPECT_EQ(message({"debug", "-vv", "--verbose"}), "use -v/-vv or --verbose=LEVEL, not both.");
    // With no `--tb` on the command line the option passes; the complaint needs an explicit style
    // other than detail.
    EXPECT_EQ(message({"--show-locals"}), "");
    // Failures first orders the serial queue as well.
    EXPECT_EQ(message({"--schedule", "failed-first", "--serial"}), "");
    EXPECT_EQ(message({"--schedule", "random", "-n", "4"}), "");
    EXPECT_EQ(message({"--cov", "--cov-report", "html"}), "");
}

TEST(CliCount, SaturatesAt255) {
    // One word with 300 times `v`. The count stops at 255, where an 8-bit counter that wrapped
    // would show 300 - 256 = 44.
    std::vector<std::string> argv{"vornale", "run", "-" + std::string(300, 'v')};
    auto parsed = VornaleCli::try_parse_from(argv);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<RunArgs>(*parsed->command).verbosity.verbose_count, 255);
}

// Arguments can be added to the command definition at run time, and an environment variable
// supplies the value when the option is not typed.
TEST(CliParser, RuntimeArgumentsBoundToTheEnvironment) {
    parser::CommandDef def = VornaleCli::command_def();
    parser::Arg level;
    // The id is the key for value() and present() on the result, while long_name is what the user
    // types after the dashes.
    level.id = "p.level";
    level.long_name = "p-level";
    level.kind = parser::ArgKind::Value;
    level.value_name = "LEVEL";
    level.env = "VORNALE_TEST_P_LEVEL";
    def.args.push_back(level);
    parser::Arg fast;
    fast.id = "p.fast";
    fast.long_name = "p-fast";
    fast.kind = parser::ArgKind::Flag;
    fast.env = "VORNALE_TEST_P_FAST";
    def.args.push_back(fast);

    ::setenv("VORNALE_TEST_P_LEVEL", "7", 1);
    ::setenv("VORNALE_TEST_P_FAST", "true", 1);
    // Neither added option is typed, so both results come from the environment. The value stays
    // text: "7", not a number.
    std::vector<std::string> argv{"vornale", "run"};
    auto from_env = parser::parse(def, argv);
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->value("p.level"), "7");
    EXPECT_TRUE(from_env->present("p.fast"));

    // The variable still holds 7 here, so reading 3 proves that a typed value wins. The option
    // stands before `run` because it was added to the top-level command.
    std::vector<std::string> given{"vornale", "--p-level", "3", "run"};
    auto explicit_value = parser::parse(def, given);
    ASSERT_TRUE(explicit_value);
    EXPECT_EQ(explicit_value->value("p.level"), "3");

    ::setenv("VORNALE_TEST_P_FAST", "yes", 1);
    // The arguments are the same as in the first call, so the changed variable alone causes the
    // error. `yes` is refused, not silently taken as true or false.
    auto bad = parser::parse(def, argv);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::ValueValidation);
    ::setenv("VORNALE_TEST_P_FAST", "false", 1);
    // The variable exists, but its text `false` leaves the flag off, so present() follows the
    // value and not the mere existence of the variable.
    auto off = parser::parse(def, argv);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->present("p.fast"));
    ::unsetenv("VORNALE_TEST_P_LEVEL");
    ::unsetenv("VORNALE_TEST_P_FAST");
}

TEST(CliParser, Jaro) {
    // Six letters match and the swapped T and H count as one transposition: (6/6 + 6/6 + 5/6) / 3
    // = 0.9444.
    EXPECT_NEAR(parser::jaro("MARTHA", "MARHTA"), 0.9444, 1e-3);
    // Letters are compared with case, so these words share nothing.
    EXPECT_NEAR(parser::jaro("AUTO", "auto"), 0.0, 1e-9);
    // Five of six letters match: (5/6 + 5/6 + 1) / 3 = 0.889. The next pair shares just the `o`:
    // (1/2 + 1/3 + 1) / 3 = 0.611. In the enum errors above, the first pair earns a tip and the
    // second does not.
    EXPECT_GT(parser::jaro("Detail", "detail"), 0.7);
    EXPECT_LT(parser::jaro("on", "off"), 0.7 + 1e-12);
}

}  // namespace
}  // namespace vornale::config::cli
