/*
 * Checks how the [tool.vornale] table is read, refused, loaded into a Config and combined with
 * command-line arguments. The reader tests work on TOML text alone: table adds the header, and
 * refusal or read picks the failing or the valid side of the result. The TempProject tests use a
 * real directory, where try_load turns the file into a Config and the merge functions lay parsed
 * arguments over it. The last test covers the text that describes the operating system and the
 * interpreter.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/cli/mod.hpp"
#include "config/mod.hpp"
#include "config/pyproject.hpp"
#include "pipeline/helpers/env_string.hpp"

namespace vornale::config {
namespace {

namespace fs = std::filesystem;

// Keys at the start of the body belong to [tool.vornale]. A body that opens with its own header,
// as the doctest cases do, leaves this table with just that subtable.
std::string table(const std::string& body) { return "[tool.vornale]\n" + body + "\n"; }

// The text of the refusal, or "" when the table was read.
std::string refusal(const std::string& document) {
    // The legacy check comes first, so an old key is reported ahead of other mistakes in the same
    // table. A result that is no ConfigError, such as NoTable or NotToml, also ends in the empty
    // string.
    if (auto legacy = pyproject::check_no_legacy_keys(document)) return legacy->text();
    auto outcome = pyproject::parse_vornale_config(document);
    if (auto* e = std::get_if<pyproject::ConfigError>(&outcome)) return e->text();
    return "";
}

// On a refusal the reason is printed and a default config returned, so the test goes on to its own
// checks without an exception.
pyproject::VornaleConfig read(const std::string& document) {
    auto outcome = pyproject::parse_vornale_config(document);
    EXPECT_TRUE(std::holds_alternative<pyproject::VornaleConfig>(outcome)) << refusal(document);
    if (auto* v = std::get_if<pyproject::VornaleConfig>(&outcome)) return *v;
    return {};
}

// The last line of a message names the setting, with a dot for nested ones such as
// `doctest.scope`.
TEST(TableReader, Refusals) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // The first body holds an old key and the unknown `timout`, and the old key wins. An enum may
    // also be written as a table with exactly one key and an empty value, so no key, two keys and
    // a filled value fail in different ways. 4294967296 is 2^32, one more than a u32 can hold.
    std::vector<Case> cases = {
        {"doctest_modules = true\ntimout = 1",
         "`tool.vornale.doctest_modules` is no longer supported; move settings under [tool.vornale.doctest] instead"},
        {"tb = \"Line\"", "unknown variant `Line`, expected one of `detail`, `line`, `no`\nin `tb`\n"},
        {"tb = {}", "wanted exactly 1 element, found 0 elements\nin `tb`\n"},
        {"tb = { line = 1 }", "expected table, found integer\nin `tb`\n"},
        {"tb = { line = [1] }", "expected empty array\nin `tb`\n"},
        {"tb = { line = {}, no = {} }", "wanted exactly 1 element, more than 1 element\nin `tb`\n"},
        {"tb = 1", "invalid type: unit variant, expected string only\nin `tb`\n"},
        {"failed = \"last\"", "unknown variant `last`, expected `only` or `first`\nin `failed`\n"},
        {"workers = \"4\"", "expected \"auto\", got \"4\"\nin `workers`\n"},
        {"workers = 0", "worker count must be at least 1\nin `workers`\n"},
        {"workers = -2", "worker count must be at least 1\nin `workers`\n"},
        {"workers = 2.0", "invalid type: floating point `2.0`, expected \"auto\" or a positive integer\nin `workers`\n"},
        {"workers = true", "invalid type: boolean `true`, expected \"auto\" or a positive integer\nin `workers`\n"},
        {"cache_max_age = -1", "invalid value: integer `-1`, expected u32\nin `cache_max_age`\n"},
        {"cache_max_age = 4294967296", "invalid value: integer `4294967296`, expected u32\nin `cache_max_age`\n"},
        {"testpaths = \"tests\"", "invalid type: string \"tests\", expected a sequence\nin `testpaths`\n"},
        {"testpaths = [1]", "invalid type: integer `1`, expected a string\nin `testpaths`\n"},
        {"serial = 1", "invalid type: integer `1`, expected a boolean\nin `serial`\n"},
        {"auto_arrange = 256", "data did not match any variant of untagged enum AutoArrangeToml\nin `auto_arrange`\n"},
        {"auto_arrange = 1.5", "data did not match any variant of untagged enum AutoArrangeToml\nin `auto_arrange`\n"},
        {"cov_report = \"html\"", ""},  // filled below: an unknown key
        {"[tool.vornale.doctest]\nscope = \"Public\"", "expected \"public\" or a list, got scope = \"Public\"\nin `doctest.scope`\n"},
        {"[tool.vornale.doctest]\nscope = \"off\"",
         "scope value 'off' is no longer supported; remove the whole [tool.vornale.doctest] table to disable coverage\nin "
         "`doctest.scope`\n"},
        {"[tool.vornale.doctest]\nscope = 3",
         "invalid type: integer `3`, expected \"public\" or a list of entry strings\nin `doctest.scope`\n"},
        {"[tool.vornale.doctest]\nwhat = 3", "unknown field `what`, expected `scope` or `skip`\nin `doctest`\n"},
        {"doctest = 5", "invalid type: integer `5`, expected struct DoctestConfig\nin `doctest`\n"},
        {"[tool.vornale.doctest]\nskip = [\"../x.py\"]", "entry '../x.py' must not contain '..' components\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nskip = [\"\"]",
         "entry '' is ambiguous — add trailing / for a directory, .py for a file, or ::name for a symbol\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nskip = [\"pkg\"]",
         "entry 'pkg' is ambiguous — add trailing / for a directory, .py for a file, or ::name for a symbol\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nskip = [\"/abs.py\"]", "entry '/abs.py' must be a rootdir-relative path, not absolute\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nskip = ['\\x.py']", "entry '\\x.py' must be a rootdir-relative path, not absolute\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nscope = ['C:/x.py']", "entry 'C:/x.py' must be a rootdir-relative path, not absolute\nin `doctest.scope`\n"},
        {"[tool.vornale.doctest]\nskip = [\"a.py::\"]", "entry 'a.py::' has an empty segment after ::\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nskip = [\"a.py::::b\"]", "entry 'a.py::::b' has an empty segment after ::\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nskip = [\"::f\"]", "entry '::f' — path before :: must end in .py (got '')\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nskip = [\"a.txt::f\"]", "entry 'a.txt::f' — path before :: must end in .py (got 'a.txt')\nin `doctest.skip`\n"},
        {"[tool.vornale.doctest]\nskip = [\"a.py::A::b::c\"]", "entry 'a.py::A::b::c' has too many :: segments\nin `doctest.skip`\n"},
    };
    for (auto& c : cases) {
        // The expected text is built here because it lists the accepted keys in full, so a new
        // setting has to be added to it. An unknown key at the top level has no closing `in` line,
        // unlike `what` inside `doctest`.
        if (c.body.starts_with("cov_report")) {
            std::string list = "one of `testpaths`, `python_files`, `norecursedirs`, `markers`, `timeout`, `cache_max_age`, "
                               "`min_parallel_tests`, `timeout_multiplier`, `spawn_overhead_ms`, `strict`, `workers`, "
                               "`schedule`, `failed`, `tb`, `verbosity`, `maxfail`, `durations`, `serial`, `color`, "
                               "`plugins`, `plugin_settings`, `async_backend`, `affected_base`, `retries`, `retries_delay`, "
                               "`keep_tmp`, `auto_arrange`, `show_locals`, `show_internals`, `use_gitignore`, `doctest`, "
                               "`inspect_timeout`";
            c.expected = "unknown field `cov_report`, expected " + list + "\n";
        }
        EXPECT_EQ(refusal(table(c.body)), c.expected) << c.body;
    }
    // Keys are read in byte order: the smallest bad key is the one reported.
    EXPECT_EQ(refusal(table("tb = \"x\"\nTimeout = 1")).substr(0, 24), "unknown field `Timeout`,");
    // Here `color` sorts before `workers`, so the zero worker count goes unmentioned.
    EXPECT_EQ(refusal(table("workers = 0\ncolor = \"x\"")),
              "unknown variant `x`, expected one of `auto`, `always`, `never`\nin `color`\n");
}

TEST(TableReader, ResultsOtherThanATable) {
    // A document without any tool table and one with just another tool's table give the same
    // answer.
    EXPECT_TRUE(std::holds_alternative<pyproject::NoTable>(pyproject::parse_vornale_config("[project]\nname = \"x\"\n")));
    EXPECT_TRUE(std::holds_alternative<pyproject::NoTable>(pyproject::parse_vornale_config("[tool.other]\na = 1\n")));
    // TOML forbids a repeated key, so the whole document is unreadable. A single `tb = 1` would be
    // a ConfigError instead.
    EXPECT_TRUE(std::holds_alternative<pyproject::NotToml>(pyproject::parse_vornale_config(table("tb = 1\ntb = 2"))));
    // The last line is not valid TOML. The legacy check then stays silent, although an old key
    // stands in the text.
    EXPECT_FALSE(pyproject::check_no_legacy_keys("[tool.vornale]\ndoctest_modules = 1\nx = = 2\n"));
}

TEST(TableReader, Values) {
    // The values take their less usual forms: an empty array as the content of a unit variant, an
    // integer for a floating-point setting, and `Auto` with a capital.
    auto v = read(table("tb = { line = [] }\ntimeout_multiplier = 2\nauto_arrange = 70\nstrict = \"off\"\nworkers = "
                        "\"Auto\"\nplugin_settings = { p = { level = 3, when = 1979-05-27 } }\n"
                        "[tool.vornale.doctest]\nscope = []\nskip = [\"pkg/\", \"a.py\", \"a.py::f\", \"a.py::C::m\", \"x/.../y.py\", "
                        "\"a\\\\..\\\\b.py\", \"C:x.py\"]"));
    EXPECT_EQ(v.tb, TbStyle::Line);
    EXPECT_EQ(v.timeout_multiplier, 2.0);
    ASSERT_TRUE(v.auto_arrange);
    EXPECT_EQ(std::get<pyproject::auto_arrange::Threshold>(*v.auto_arrange).value, 70);
    EXPECT_EQ(v.strict, StrictMode::Off);
    EXPECT_EQ(v.workers, WorkerCount::automatic());
    // JSON has no date type, so the TOML date is passed on as text, while the integer stays a
    // number.
    EXPECT_EQ(v.plugin_settings.at("p").dump(), R"({"level":3,"when":"1979-05-27"})");
    ASSERT_TRUE(v.doctest);
    // An empty list is still a list and must not turn into the public scope.
    EXPECT_TRUE(std::holds_alternative<std::vector<ScopeEntry>>(*v.doctest->scope));
    std::vector<std::string> rendered;
    // Rendering the entries back shows that they keep their spelling. `x/.../y.py` passes because
    // three dots are an ordinary name, and `C:x.py` passes where `C:/x.py` counts as absolute.
    for (const auto& e : v.doctest->skip) rendered.push_back(render_entry(e));
    EXPECT_EQ(rendered, (std::vector<std::string>{"pkg/", "a.py", "a.py::f", "a.py::C::m", "x/.../y.py", "a\\..\\b.py", "C:x.py"}));
    // Index 3 is `a.py::C::m`: two names after the file make it a member.
    EXPECT_TRUE(std::holds_alternative<scope_entry::Member>(v.doctest->skip[3]));
    // A header with nothing under it still counts as a table, so the result is a config with its
    // settings unset and not NoTable.
    auto empty = read(table(""));
    EXPECT_FALSE(empty.tb || empty.workers || empty.doctest);
    EXPECT_TRUE(empty.plugin_settings.empty());
}

// Gives each test a project directory of its own. The process id and the test name form its name,
// so tests that run at the same time in separate processes do not share files.
class TempProject : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vornale-config-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by an earlier run may have the same name and
        // has to go first.
        fs::remove_all(root_);
        fs::create_directories(root_ / "tests" / "unit");
        // The tests compare paths as text, and a temporary directory reached through a symlink
        // would make equal paths look different. canonical needs an existing path, so it follows
        // the creation.
        root_ = fs::canonical(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    // Creates missing parent directories and replaces an existing file, so one test can load
    // several versions in turn. The temporary stream closes at the end of its statement, which
    // puts the text on disk before the next call.
    void write(const fs::path& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }
    fs::path root_;
};

TEST_F(TempProject, LoadOverlaysTheTable) {
    write("pyproject.toml", table("testpaths = [\"tests\", \"/abs/other\"]\nmarkers = [\"slow: slow tests\", \"db\", "
                                  "\"  fast  :x\", \"a:b:c\", \"e:\"]\nserial = true\nworkers = 2\nauto_arrange = false\n"
                                  "strict = \"off\"\ntimeout = 10\ntb = \"line\"\nmaxfail = 5"));
    auto c = try_load(root_.string());
    ASSERT_TRUE(c) << c.error();
    // A relative test path is joined to the root directory, and an absolute one is kept as it is.
    EXPECT_EQ(c->paths.paths, (std::vector<std::string>{(root_ / "tests").string(), "/abs/other"}));
    EXPECT_EQ(c->paths.testpaths, c->paths.paths);
    // A marker's name is the text before the first colon with the spaces around it removed: `
    // fast  :x` gives `fast` and `a:b:c` gives `a`.
    EXPECT_EQ(c->markers.names, (std::vector<std::string>{"slow", "db", "fast", "a", "e"}));
    // `db` has no colon at all. `e:` has one with nothing behind it and still does not count as
    // undescribed.
    EXPECT_EQ(c->markers.undescribed, std::vector<std::string>{"db"});
    // The table sets both `serial = true` and `workers = 2`, and the worker count wins.
    EXPECT_EQ(std::get<execution_mode::Workers>(c->execution).count, 2u);
    EXPECT_EQ(c->auto_arrange, 0);
    EXPECT_EQ(c->markers.strict, StrictMode::Off);

    // For a run, Off becomes an unset value; the debug merge below keeps it as Off.
    auto run = merge_run_args(*c, {});
    EXPECT_FALSE(run.markers.strict);
    EXPECT_EQ(run.maxfail, 5u);
    // Debugging replaces some file settings: the timeout of 10 is dropped, `line` becomes Detail,
    // and the limit of 5 failures becomes 1.
    auto debug = merge_debug_args(*c, {});
    EXPECT_EQ(debug.markers.strict, StrictMode::Off);
    EXPECT_FALSE(debug.timeout);
    EXPECT_EQ(debug.tb, TbStyle::Detail);
    EXPECT_EQ(debug.maxfail, 1u);
    EXPECT_TRUE(debug.show_internals);
    // With `always` the debug limit of one failure no longer applies, and the 5 from the file
    // comes back.
    cli::DebugArgs always;
    always.always = true;
    EXPECT_EQ(merge_debug_args(*c, always).maxfail, 5u);
    EXPECT_EQ(std::get<execution_mode::Debug>(merge_debug_args(*c, always).execution).always, true);
}

TEST_F(TempProject, LoadDefaultsAndRefusals) {
    // Without a pyproject.toml loading still succeeds, and the root directory itself becomes the
    // path to search.
    auto none = try_load(root_.string());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->rootdir, root_.string());
    EXPECT_EQ(none->paths.paths, std::vector<std::string>{root_.string()});
    EXPECT_EQ(none->paths.python_files, (std::vector<std::string>{"test_*.py", "*_test.py"}));

    // An explicit empty list is respected and does not fall back to the root directory.
    write("pyproject.toml", table("testpaths = []"));
    EXPECT_TRUE(try_load(root_.string())->paths.paths.empty());

    // The repeated key makes the file unreadable as TOML. Loading then goes on with defaults, so
    // neither timeout is taken.
    write("pyproject.toml", table("timeout = 1\ntimeout = 2"));
    auto duplicate = try_load(root_.string());
    ASSERT_TRUE(duplicate);
    EXPECT_FALSE(duplicate->timeout);

    // This file is valid TOML with an unknown key, which does stop the load. The message starts
    // with the path of the file.
    write("pyproject.toml", table("timout = 5"));
    auto bad = try_load(root_.string());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with((root_ / "pyproject.toml").string() + ": unknown field `timout`"));
}

TEST_F(TempProject, RootDirectoryAndPluginPrecheck) {
    write("pyproject.toml", table("plugins = [\"p\"]\nbogus = 1"));
    write("tests/unit/test_a.py", "");
    // The search climbs from the given directory, or from the directory of the given file, and
    // finds the pyproject.toml at the root.
    EXPECT_EQ(find_rootdir((root_ / "tests" / "unit").string()), root_.string());
    EXPECT_EQ(find_rootdir((root_ / "tests" / "unit" / "test_a.py").string()), root_.string());
    // Even an empty setup.cfg marks a root, and the nearest marker wins, so the answer moves from
    // the project root down to `tests`.
    write("tests/setup.cfg", "");
    EXPECT_EQ(find_rootdir((root_ / "tests" / "unit").string()), (root_ / "tests").string());
    // A path that does not exist comes back unchanged.
    EXPECT_EQ(find_rootdir("/nonexistent-vornale/x"), "/nonexistent-vornale/x");
    // The table also holds the unknown key `bogus`, so this early check looks at the plugin list
    // without judging the rest.
    EXPECT_TRUE(has_plugins_configured(root_.string()));
    write("pyproject.toml", table("plugins = []"));
    EXPECT_FALSE(has_plugins_configured(root_.string()));
    // A string in place of a list counts as no plugins and raises no error at this point.
    write("pyproject.toml", table("plugins = \"p\""));
    EXPECT_FALSE(has_plugins_configured(root_.string()));

    // A bare file name lies in the current directory, never in the empty path.
    fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back below, before TearDown
    // deletes the directory it points to.
    fs::current_path(root_ / "tests" / "unit");
    EXPECT_EQ(find_rootdir("test_a.py"), (root_ / "tests").string());
    fs::current_path(before);
}

TEST_F(TempProject, NodeIdsAndMerges) {
    write("tests/t.py", "");
    fs::create_directory_symlink(root_ / "tests", root_ / "link");
    // The first two ids reach the same file, one through the symlink, and must come out equal. A
    // file that does not exist leaves its id as typed. For a wildcard the directory is made
    // absolute and the pattern kept. An id without a file part stays as it is.
    auto ids = canonicalize_node_ids({NodeId("tests/t.py::test_a"), NodeId("link/t.py::test_a"), NodeId("tests/none.py::x"),
                                      NodeId("tests/*.py::test_a"), NodeId("test_a")},
                                     root_.string());
    EXPECT_EQ(ids[0].view(), (root_ / "tests/t.py").string() + "::test_a");
    EXPECT_EQ(ids[1].view(), (root_ / "tests/t.py").string() + "::test_a");
    EXPECT_EQ(ids[2].view(), "tests/none.py::x");
    EXPECT_EQ(ids[3].view(), (root_ / "tests/*.py").string() + "::test_a");
    EXPECT_EQ(ids[4].view(), "test_a");

    FilterConfig filter;
    // Only the first id names both a plain file and a plain test. The others have a wildcard, a
    // parameter in brackets or no test name, and add no file.
    filter.node_ids = {NodeId("a.py::t"), NodeId("b.py::test_*"), NodeId("c.py::t[1]"), NodeId("d.py")};
    EXPECT_EQ(source_files(filter), std::unordered_set<std::string>{"a.py"});

    // No pyproject.toml is written in this test, so loading gives defaults, and the fields set
    // next play the part of values from the file.
    Config loaded = *try_load(root_.string());
    loaded.maxfail = 5;
    loaded.verbosity = Verbosity::Full;
    loaded.filter.affected_base = "main";
    loaded.show_locals = true;
    cli::RunArgs a;
    a.paths = {"tests", "/abs/tests"};
    a.maxfail = 0;
    a.verbosity.verbose_count = 1;
    a.filter.affected = "";
    a.doctest_modules = true;
    a.strict = StrictMode::Off;
    Config merged = merge_run_args(loaded, a);
    EXPECT_EQ(merged.paths.paths, (std::vector<std::string>{(root_ / "tests").string(), "/abs/tests"}));
    EXPECT_TRUE(merged.filter.explicit_targets);
    // A zero from the command line does not replace the limit of 5.
    EXPECT_EQ(merged.maxfail, 5u);
    // One `-v` means Detailed and overrides the Full from the file, although it is the lower
    // level.
    EXPECT_EQ(merged.verbosity, Verbosity::Detailed);
    // The empty string stands for a bare `--affected`, so the configured base `main` is filled in.
    EXPECT_EQ(merged.filter.affected, "main");
    EXPECT_TRUE(merged.show_locals);
    EXPECT_FALSE(merged.markers.strict);
    // The flag alone creates a doctest config with public scope, although the loaded config had
    // none.
    ASSERT_TRUE(merged.doctest);
    EXPECT_TRUE(std::holds_alternative<DoctestScopePublic>(*merged.doctest->scope));

    cli::RunArgs b;
    b.exitfirst = true;
    b.verbosity.verbose_count = 3;
    // The parser refuses these two flags together, so the pair is set by hand; `lf` then wins and
    // gives Only.
    b.failed_filter.lf = true;
    b.failed_filter.ff = true;
    b.workers = WorkerCount::automatic();
    b.node_ids = {NodeId("tests/*.py::t")};
    Config second = merge_run_args(loaded, b);
    EXPECT_EQ(second.maxfail, 1u);
    EXPECT_EQ(second.verbosity, Verbosity::Full);
    EXPECT_EQ(second.filter.failed, FailedMode::Only);
    EXPECT_TRUE(std::holds_alternative<execution_mode::Auto>(second.execution));
    // A node id with a wildcard in its file does not count as an explicit target, unlike the paths
    // of the first merge.
    EXPECT_FALSE(second.filter.explicit_targets);
    EXPECT_FALSE(second.features.cov);

    cli::QueryArgs q;
    q.color = ColorMode::Never;
    q.tree = true;
    Config queried = merge_query_args(loaded, q);
    EXPECT_EQ(queried.color, ColorMode::Never);
    // The query names no paths, so the loaded ones stay and do not count as chosen by the user.
    EXPECT_EQ(queried.paths.paths, loaded.paths.paths);
    EXPECT_FALSE(queried.filter.explicit_targets);
}

TEST(EnvBanner, OperatingSystemLine) {
    using pipeline::helpers::os_description;
    // Without any text to read, the name falls back to `Linux`, as it does below when the key is
    // missing.
    EXPECT_EQ(os_description(std::nullopt), "Linux x86_64");
    // The first PRETTY_NAME wins, and both the surrounding quotes and the carriage return at the
    // line's end are removed.
    EXPECT_EQ(os_description("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12\"\r\nPRETTY_NAME=second\n"), "Debian GNU/Linux 12 x86_64");
    // Quotes inside the value are part of the name and stay.
    EXPECT_EQ(os_description("PRETTY_NAME=Plain 'name' here\n"), "Plain 'name' here x86_64");
    // A key that is present but empty is taken at its word, which leaves just the space and the
    // architecture.
    EXPECT_EQ(os_description("PRETTY_NAME=\n"), " x86_64");
    EXPECT_EQ(os_description("NAME=x\n"), "Linux x86_64");
    std::string banner = pipeline::helpers::env_string();
    // The compared text stops after the minor version of Python, so the patch level may differ
    // between machines.
    EXPECT_TRUE(banner.starts_with("vornale: 4.0.0 (git: unknown)\npython: 3.14."));
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 3);
}

}  // namespace
}  // namespace vornale::config
