/*
 * Checks the query command as a whole, from parsed arguments to printed text, and the fzf picker
 * built on it. The first test runs queries over one written module and compares complete outputs.
 * The others check the picker in parts: the argument list for each resource, the shell commands
 * placed in it, the child process that receives the entries, and the errors returned before a
 * picker starts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "query/fzf.hpp"
#include "query/mod.hpp"
#include "scratch.hpp"

using namespace vornale;
using querycmd_test::Scratch;

namespace {

// Folds success and failure into one string, so a single expected column serves both.
std::string show(const std::expected<std::string, std::string>& r) { return r ? *r : "ERR " + r.error(); }

config::cli::QueryArgs args_for(const char* resource) {
    config::cli::QueryArgs args;
    args.resource = resource;
    return args;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Detail wins over count, and count over jsonl; the terminal flag only chooses between the tab and
// column forms. The filter runs before any of them, so detail searches what the expression left.
TEST(QueryRun, FormsAndTheirPrecedence) {
    Scratch dir;
    // test_ab comes before test_a on purpose: a search for "test_a" finds test_ab first, and only
    // the full name reaches the second test.
    std::string m = dir.write("m.py", "import vornale as vor\n@vor.mark.slow\ndef test_ab():\n    pass\n\ndef test_a():\n    pass\n");
    std::vector<std::string> files = {m};
    config::Config config;
    config.markers.names = {"slow", "Zeta"};

    struct Case {
        const char* what;
        const char* resource;
        // An absent expression lists everything, whereas an empty one is an error, so the two must
        // stay distinct. The pre-import check is more lenient and lets a file pass on an
        // expression that does not parse.
        std::optional<std::string> expression, detail;
        bool count, jsonl, tty;
        std::string expected;
    };
    // The card has a mark line because test_ab has a mark; the cards for test_a below have none.
    const std::string card_ab = "─── " + m + "::test_ab ───\n\n  source:       " + m +
                                "\n  mark:         slow\n  async:        false\n\ndef test_ab():\n    pass\n";
    // Counts use the resource word unchanged, hence "1 tests", while the column footer does use
    // the singular for one result. Registered names count as marks even when unused, so Zeta and
    // slow make "2 marks".
    std::vector<Case> cases = {
        {"tab", "tests", {}, {}, false, false, false, m + "::test_ab\n" + m + "::test_a\n"},
        {"columnar on a terminal", "tests", {}, {}, false, false, true, m + "::test_ab\n" + m + "::test_a\n\n2 results\n"},
        {"filter", "tests", "mark(slow)", {}, false, false, false, m + "::test_ab\n"},
        {"no match", "tests", "name(zzz)", {}, false, false, false, "no results\n"},
        {"count of none says the value name", "tests", "name(zzz)", {}, true, false, false, "0 tests\n"},
        {"count of one", "tests", "mark(slow)", {}, true, false, false, "1 tests\n"},
        {"count wins over jsonl", "marks", {}, {}, true, true, false, "2 marks\n"},
        {"jsonl of none is empty", "tests", "name(zzz)", {}, false, true, false, ""},
        {"jsonl", "marks", {}, {}, false, true, false,
         "{\"name\":\"Zeta\",\"used_in\":\"\"}\n{\"name\":\"slow\",\"used_in\":\"" + m + "\"}\n"},
        {"detail takes the first containing match and wins over count", "tests", {}, "test_a", true, true, false,
         card_ab},
        {"detail prefers the whole name over a longer one containing it", "tests", {}, m + "::test_a", false, false,
         false, "─── " + m + "::test_a ───\n\n  source:       " + m + "\n  async:        false\n\ndef test_a():\n    pass\n"},
        {"detail after the filter", "tests", "not mark(slow)", "test_a", false, false, false,
         "─── " + m + "::test_a ───\n\n  source:       " + m + "\n  async:        false\n\ndef test_a():\n    pass\n"},
        {"detail without a match", "marks", {}, "nomatch", false, false, false, "ERR no marks matching 'nomatch'"},
        {"detail search is case-sensitive", "marks", {}, "zeta", false, false, false, "ERR no marks matching 'zeta'"},
        {"invalid predicate", "tests", "used_in(x)", {}, false, false, false,
         "ERR predicate 'used_in' is not valid for resource 'tests'"},
        {"empty expression", "tests", "", {}, false, false, false, "ERR empty expression"},
        {"fixtures without a session are none", "fixtures", {}, {}, true, false, false, "0 fixtures\n"},
    };
    for (const auto& c : cases) {
        auto args = args_for(c.resource);
        args.expression = c.expression;
        args.detail = c.detail;
        args.count = c.count;
        args.jsonl = c.jsonl;
        // The null argument stands for the absent session, which is why the fixtures case counts
        // zero.
        EXPECT_EQ(show(query::run_query(args, files, nullptr, config, c.tty, false)), c.expected) << c.what;
    }
}

TEST(QueryFzf, ArgumentsPerResource) {
    std::vector<std::string> common = {
        "--ansi",
        "--delimiter=\t",
        "--with-nth=1",
        "--preview=vornale query tests --detail {1} --color always",
        "--preview-window=right:50%:wrap",
        "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null || echo -n {1} | pbcopy 2>/dev/null)",
        "",
    };
    // ^E runs a small shell script (its behaviour is tested end to end) on the hidden fields 2 and 3.
    common[6] = query::fzf::fzf_arguments(query::ResourceKind::Tests)[6];
    EXPECT_TRUE(common[6].starts_with("--bind=ctrl-e:execute(sh -c '")) << common[6];
    EXPECT_TRUE(common[6].ends_with("' vornale-edit {2} {3})")) << common[6];
    // Looks behind the first "(" for the next parenthesis or comma and expects it to be the very
    // last character. An earlier ")" in the script could end the execute action too soon.
    EXPECT_EQ(common[6].substr(common[6].find("(") + 1).find_first_of("(),"), common[6].size() - common[6].find("(") - 2)
        << "nothing in the script that fzf could take for the action's end";
    // What is specific to a resource comes after the shared arguments, so the shared indexes stay
    // the same; only the preview at index 3 differs, since it names the resource.
    auto tests = common;
    // {+1} stands for the first field of all selected rows, so a run takes the whole selection,
    // while {1} is the current row only and debug gets a single test.
    tests.insert(tests.end(), {"--multi", "--bind=enter:become(vornale run {+1})", "--bind=ctrl-r:become(vornale debug {1})",
                               "--header=TAB select │ ENTER run │ ^R debug │ ^Y copy │ ^E edit"});
    EXPECT_EQ(query::fzf::fzf_arguments(query::ResourceKind::Tests), tests);

    auto fixtures = common;
    fixtures[3] = "--preview=vornale query fixtures --detail {1} --color always";
    fixtures.insert(fixtures.end(), {"--bind=enter:execute(vornale query fixtures --tree)",
                                     "--header=ENTER tree │ ^Y copy │ ^E edit"});
    EXPECT_EQ(query::fzf::fzf_arguments(query::ResourceKind::Fixtures), fixtures);

    // Plugins have no enter action, so the header lists just the two shared keys.
    auto plugins = common;
    plugins[3] = "--preview=vornale query plugins --detail {1} --color always";
    plugins.push_back("--header=^Y copy │ ^E edit");
    EXPECT_EQ(query::fzf::fzf_arguments(query::ResourceKind::Plugins), plugins);
}

TEST(QueryFzf, PickerCommandsRunThisInterpreterOnTheQuerysScope) {
    auto args = args_for("tests");
    // The space and the apostrophe force quoting: the command goes through a shell, where an
    // unquoted path would split into two words.
    args.paths = {"tests/unit", "it's here"};
    args.expression = "mark(slow) and not name(x)";
    auto command = query::fzf::picker_command(args, "/opt/py 3/bin/python");
    EXPECT_EQ(command.program, "'/opt/py 3/bin/python' -m vornale");
    auto argv = query::fzf::fzf_arguments(query::ResourceKind::Tests, command);
    // The preview repeats the paths and the expression, so it looks up the row in the same set
    // that produced it. The apostrophe in "it's here" is written by closing the quotes, adding an
    // escaped one and opening them again.
    EXPECT_EQ(argv[3], "--preview='/opt/py 3/bin/python' -m vornale query tests 'tests/unit' 'it'\\''s here' "
                       "-E 'mark(slow) and not name(x)' --detail {1} --color always");
    // Run and debug carry the interpreter but neither paths nor expression, because the selected
    // ids already name the tests.
    EXPECT_EQ(argv[8], "--bind=enter:become('/opt/py 3/bin/python' -m vornale run {+1})");
    EXPECT_EQ(argv[9], "--bind=ctrl-r:become('/opt/py 3/bin/python' -m vornale debug {1})");
    // Without a known interpreter the command on PATH is the fallback.
    EXPECT_EQ(query::fzf::picker_command(args_for("marks"), "").program, "vornale");
}

TEST(QueryFzf, ChildGetsTheWholeInputAndItsStatusIsReported) {
    Scratch dir;
    std::string out = dir.path("got");
    // More than a Linux pipe holds by default (64 KiB), so the write has to go on while the child
    // reads. The short last line shows that the tail arrives too.
    std::string input(200000, 'x');
    input += "\nend\n";
    auto ran = query::fzf::run_with_input("sh", {"-c", "cat > '" + out + "'; exit 7"}, input);
    ASSERT_TRUE(ran.has_value());
    // A non-zero exit status is a result and not an error; the error side is for a program that
    // could not be started.
    EXPECT_EQ(*ran, 7);
    EXPECT_EQ(slurp(out), input);

    // A child that quits without reading: the write failure is no error.
    auto early = query::fzf::run_with_input("sh", {"-c", "exit 0"}, input);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default, so
    // reaching this line also shows that the signal was dealt with. The -1 keeps an error from
    // passing as status 0.
    EXPECT_EQ(early.value_or(-1), 0);

    auto missing = query::fzf::run_with_input("vornale-no-such-program", {}, "x\n");
    ASSERT_FALSE(missing.has_value());
    // Not found and found but not startable are separate stages, so a caller can tell a program
    // that is not installed from one that cannot be run.
    EXPECT_EQ(missing.error().stage, query::fzf::SpawnError::Stage::NotFound);

    // Exists but has no execute permission, which makes the start fail with the system's own
    // message.
    std::string not_exec = dir.write("plain.txt", "");
    auto refused = query::fzf::run_with_input(not_exec, {}, "x\n");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, query::fzf::SpawnError::Stage::Start);
    EXPECT_NE(refused.error().text.find("Permission denied"), std::string::npos) << refused.error().text;
}

// Both errors come from the query itself, so the test does not need fzf installed and never waits
// for a terminal.
TEST(QueryFzf, ErrorsBeforeStartingThePicker) {
    Scratch dir;
    std::string m = dir.write("m.py", "def test_a():\n    pass\n");
    config::Config config;
    auto args = args_for("tests");
    args.expression = "name(zzz)";
    auto none = query::fzf::run_fzf(args, {m}, nullptr, config);
    // An empty result is an error here, whereas run_query prints "no results" and succeeds: there
    // would be nothing to pick from.
    EXPECT_EQ(none ? "<ok>" : none.error(), "no results to display");
    args.expression = "bogus(x)";
    auto bad = query::fzf::run_fzf(args, {m}, nullptr, config);
    // The same wording as from run_query, so a wrong expression reads alike with and without the
    // picker.
    EXPECT_EQ(bad ? "<ok>" : bad.error(), "predicate 'bogus' is not valid for resource 'tests'");
}
