/*
 * Checks how test files are found: glob patterns, path ordering, the directory walk with its
 * ignore files, the choice of conftest files, and the helpers for missing paths and near-miss
 * names. The walking cases share the Tree fixture, which builds a real directory per test, passes
 * absolute or relative targets to the collector and compares the result as paths relative to that
 * directory. Expected lists are written in the collector's own order, so they pin sorting as well
 * as selection. The last case runs the same ignore rules through git and requires the same answer.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "discovery/collector.hpp"
#include "discovery/edit_distance.hpp"
#include "discovery/glob.hpp"
#include "discovery/target.hpp"
#include "discovery/walker.hpp"

using namespace vornale;
using namespace vornale::discovery;
namespace fs = std::filesystem;

TEST(Glob, Matching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    for (const Case& c : {
             Case{"test_*.py", "test_a.py", true},
             Case{"test_*.py", "test_.py", true},
             Case{"test_*.py", "atest_a.py", false},
             Case{"*_test.py", "x_test.py", true},
             Case{"test_?.py", "test_é.py", true},
             Case{"test_[ab].py", "test_b.py", true},
             Case{"test_[!ab].py", "test_b.py", false},
             Case{"test_[^ab].py", "test_c.py", true},
             Case{"test_[a-c].py", "test_c.py", true},
             Case{"test_[]].py", "test_].py", true},
             Case{"{a,b}.py", "b.py", true},
             Case{"{a,}.py", ".py", false},
             Case{"\\*.py", "*.py", true},
             Case{"\\*.py", "a.py", false},
             Case{"a.py", "a_py", false},
             Case{"*.py", "dir/a.py", true},
             Case{"**/a.py", "a.py", true},
             Case{"**/a.py", "x/y/a.py", true},
             Case{"x/**", "x/y/z", true},
             Case{"x/**/z", "x/z", true},
             Case{"x/**/z", "x/a/b/z", true},
         }) {
        auto g = glob::Glob::compile(c.pattern);
        // The pattern must have compiled, because the next line dereferences it.
        ASSERT_TRUE(g) << c.pattern;
        EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
    // By default a star also crosses slashes, as "dir/a.py" shows above; with literal_separator it
    // stays within one path component.
    auto sep = glob::Glob::compile("*.py", {.literal_separator = true});
    EXPECT_FALSE(sep->matches("dir/a.py"));
    EXPECT_TRUE(sep->matches("a.py"));
}

TEST(Glob, ExactErrors) {
    struct Case {
        const char* pattern;
        const char* text;
    };
    // The texts are compared whole, because they reach the user as they are. Two stars are valid
    // only as a complete path component, so both "a**.py" and "**a" fail.
    for (const Case& c : {
             Case{"test_[a.py", "error parsing glob 'test_[a.py': unclosed character class; missing ']'"},
             Case{"a**.py", "error parsing glob 'a**.py': invalid use of **; must be one path component"},
             Case{"**a", "error parsing glob '**a': invalid use of **; must be one path component"},
             Case{"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
             Case{"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
             Case{"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
             Case{"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
             Case{"a\\", "error parsing glob 'a\\': dangling '\\'"},
         }) {
        auto g = glob::Glob::compile(c.pattern);
        ASSERT_FALSE(g) << c.pattern;
        EXPECT_EQ(g.error().text(), c.text);
    }
    // The first bad pattern of a set is the one reported.
    auto set = glob::GlobSet::build({"ok_*.py", "bad[", "a\\"});
    ASSERT_FALSE(set);
    // The last pattern is faulty too, but building stops at "bad[", and the error carries that
    // pattern on its own besides the message.
    EXPECT_EQ(set.error().glob, "bad[");
}

TEST(Paths, ComponentOrderAndDepth) {
    // Paths are compared component by component, so "a" sorts before "a.b". A plain string
    // comparison would give the reverse, because a dot has a lower code than a slash.
    EXPECT_TRUE(collector::path_less("x/a/b.py", "x/a.b/c.py"));
    EXPECT_FALSE(collector::path_less("x/a.b/c.py", "x/a/b.py"));
    // Doubled slashes, "." components and a trailing slash do not make a path different.
    EXPECT_TRUE(collector::same_path("x//a/./b/", "x/a/b"));
    // The leading slash counts as a component: "/", "p", "a" and "conftest.py" make 4, while the
    // relative "a/b" makes 2.
    EXPECT_EQ(collector::path_depth("/p/a/conftest.py"), 4u);
    EXPECT_EQ(collector::path_depth("a/b"), 2u);
}

namespace {

// Gives each test an empty directory of its own, with helpers to fill it and to state results
// relative to it.
class Tree : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's directories.
        root = fs::temp_directory_path() / ("vornale-walk-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left behind.
        fs::remove_all(root);
        fs::create_directories(root);
        // The temporary directory may itself be reached through a link. Collected files come out
        // resolved and rel() compares text alone, so an unresolved root would give paths full of
        // "..". canonical() needs an existing path, hence the position after the creation.
        root = fs::canonical(root);
    }
    void TearDown() override { fs::remove_all(root); }
    // Creates the missing parent folders first, since opening a file does not. A second call for
    // the same path replaces its text.
    void file(const std::string& rel, std::string_view text = "") {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    }
    config::Config config(bool gitignore = true) {
        config::Config c;
        c.rootdir = root.string();
        c.paths.use_gitignore = gitignore;
        return c;
    }
    // Keeps the order it is given, so callers can check sorting as well. It works on the text of
    // the paths and does not follow links.
    std::vector<std::string> rel(const std::vector<std::string>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(root).string());
        return out;
    }
    // The project of the discovery rules: ignore files of several kinds and levels, a pruned
    // directory, a hidden one and a symbolic link.
    void project(bool git) {
        // An empty .git folder is enough to make the walker treat the tree as a repository; git
        // itself is not run.
        if (git) fs::create_directories(root / ".git");
        file("tests/test_a.py");
        file("tests/.hidden/test_h.py");
        file("tests/x_test.py");
        file("tests/build/test_b.py");
        // Differs from the pruned "build" in letter case alone and must stay in the results.
        file("tests/Build/test_cap.py");
        file("tests/gen/test_g.py");
        file("tests/skip/test_s.py");
        file("tests/util.py");
        file("tests/build.py");
        file("tests/keep/test_k.py");
        file("tests/keep/test_drop.py");
        file("tests/.gitignore", "gen/\n# comment\n\n");
        file("tests/.ignore", "skip/\n");
        // A pattern with a slash inside is tied to the folder of its ignore file. "keep/test_k.py"
        // therefore means a keep folder at the root and does not hide tests/keep/test_k.py.
        file(".gitignore", "tests/keep/test_drop.py\nkeep/test_k.py\n");
        fs::create_symlink(root / "tests/test_a.py", root / "tests/test_link.py");
    }
};

}  // namespace

TEST_F(Tree, DiscoveryRulesInsideGit) {
    project(true);
    auto found = collector::collect_files_in({(root / "tests").string()}, config());
    ASSERT_TRUE(found);
    // Every absence has its own cause: build is pruned by name, gen falls to tests/.gitignore,
    // skip to .ignore, test_drop.py to the root .gitignore, and the link to a file is not
    // collected. util.py and build.py do not match the file patterns.
    EXPECT_EQ(rel(found->test_files),
              (std::vector<std::string>{"tests/.hidden/test_h.py", "tests/Build/test_cap.py", "tests/keep/test_k.py",
                                        "tests/test_a.py", "tests/x_test.py"}));
    // Switching off gitignore brings back gen and test_drop.py. The skip folder stays hidden,
    // because .ignore files are still read.
    auto no_git = collector::collect_files_in({(root / "tests").string()}, config(false));
    EXPECT_EQ(rel(no_git->test_files),
              (std::vector<std::string>{"tests/.hidden/test_h.py", "tests/Build/test_cap.py", "tests/gen/test_g.py",
                                        "tests/keep/test_drop.py", "tests/keep/test_k.py", "tests/test_a.py",
                                        "tests/x_test.py"}));
}

TEST_F(Tree, GitignoreOutsideARepositoryIsNotRead) {
    project(false);
    auto found = collector::collect_files_in({(root / "tests").string()}, config());
    // Without a .git folder the result equals that of the switched-off setting above, even though
    // the setting is on here.
    EXPECT_EQ(rel(found->test_files),
              (std::vector<std::string>{"tests/.hidden/test_h.py", "tests/Build/test_cap.py", "tests/gen/test_g.py",
                                        "tests/keep/test_drop.py", "tests/keep/test_k.py", "tests/test_a.py",
                                        "tests/x_test.py"}));
}

// A file named outright is the user's choice: any Python source but a fixture home is collected,
// whatever the patterns say of its name, and past the walker's rules (ignored or pruned folders).
TEST_F(Tree, FileArgumentsAreCollectedWhateverTheirName) {
    project(true);
    file("conftest.py");
    file("tests/build/conftest.py");
    file("tests/notes.txt");
    file("tests/__fixtures__.py");
    // test_a.py is passed twice and must come out once. notes.txt is not Python source and is
    // dropped, and the named conftest.py goes into the other list.
    auto found = collector::collect_files_in(
        {(root / "tests/build/test_b.py").string(), (root / "tests/gen/test_g.py").string(),
         (root / "tests/util.py").string(), (root / "tests/test_a.py").string(), (root / "tests/test_a.py").string(),
         (root / "tests/notes.txt").string(), (root / "tests/build/conftest.py").string(),
         (root / "tests/__fixtures__.py").string()},
        config());
    EXPECT_EQ(rel(found->test_files), (std::vector<std::string>{"tests/build/test_b.py", "tests/gen/test_g.py",
                                                                "tests/test_a.py", "tests/util.py"}));
    // The root conftest.py was not named; it is found by climbing from the named files to the root
    // directory.
    EXPECT_EQ(rel(found->conftests), (std::vector<std::string>{"conftest.py", "tests/build/conftest.py"}));
}

// Walked files come out under their resolved paths however the directory was named: through a
// link to it, with `..` and `.` in it, or relative to the working directory.
TEST_F(Tree, WalkedFilesComeOutResolved) {
    file("real/sub/test_a.py");
    file("real/sub/deeper/test_b.py");
    fs::create_directory_symlink(root / "real", root / "link");
    const std::vector<std::string> expected{"real/sub/deeper/test_b.py", "real/sub/test_a.py"};
    // The working directory belongs to the whole process, so it is put back when the test ends,
    // even if an assertion returns early. The object must exist before the directory changes,
    // because it records the old one when it is constructed.
    struct Back {
        fs::path to = fs::current_path();
        ~Back() { fs::current_path(to); }
    } back;
    fs::current_path(root / "real");
    // All four spellings mean real/sub; the last two are resolved against the working directory
    // set just above.
    for (const std::string& given : {(root / "link/sub").string(), (root / "real/sub/deeper/../.").string(),
                                     std::string("sub"), std::string("./sub/")}) {
        auto found = collector::collect_files_in({given}, config());
        ASSERT_TRUE(found) << given;
        EXPECT_EQ(rel(found->test_files), expected) << given;
    }
}

TEST_F(Tree, ConftestsClimbAndSortByDepthThenPath) {
    file("conftest.py");
    file("tests/conftest.py");
    file("tests/unit/conftest.py");
    file("tests/unit/test_u.py");
    file("tests/unit/deep/conftest.py");
    file("tests/unit/deep/test_d.py");
    file("tests/api/conftest.py");
    file("tests/api/test_x.py");
    file("tests/skipped/conftest.py");
    file("tests/skipped/.ignore", "*\n");
    // A directory argument finds the conftest files between the root directory and itself.
    auto found = collector::collect_files_in({(root / "tests/unit").string(), (root / "tests/api").string()}, config());
    // Depth comes first and path second: the two files at the level of api and unit sort by name,
    // and the one in deep comes last. tests/skipped lies outside both arguments.
    EXPECT_EQ(rel(found->conftests),
              (std::vector<std::string>{"conftest.py", "tests/conftest.py", "tests/api/conftest.py",
                                        "tests/unit/conftest.py", "tests/unit/deep/conftest.py"}));
    // The reference list has to be taken before the new ignore file below is written.
    auto all = collector::collect_files_in({(root / "tests").string()}, config());
    // An ignored directory is pruned, but a conftest.py that an ignore file hides in a walked
    // directory is still found by its direct lookup.
    file("tests/.ignore", "conftest.py\n");
    auto hidden = collector::collect_files_in({(root / "tests").string()}, config());
    EXPECT_EQ(rel(hidden->conftests), rel(all->conftests));

    // A conftest.py applies when its folder contains the module at some depth, so /p and /p/a
    // count for /p/a/b/test_x.py and /p/c does not.
    EXPECT_EQ(collector::conftests_for_modules({"/p/conftest.py", "/p/a/conftest.py", "/p/c/conftest.py"},
                                               {"/p/a/b/test_x.py"}),
              (std::vector<std::string>{"/p/conftest.py", "/p/a/conftest.py"}));
    EXPECT_TRUE(collector::conftests_for_modules({"/p/conftest.py"}, {}).empty());
}

TEST_F(Tree, IgnorePrecedenceAndParents) {
    // Without this folder the .gitignore files below would not be read at all.
    fs::create_directories(root / ".git");
    file(".ignore", "*.tmp.py\n");
    // The later line wins within a file, so test_keep.py is let back in after the general pattern
    // has hidden it.
    file("tests/.gitignore", "test_*.py\n!test_keep.py\n");
    file("tests/test_keep.py");
    file("tests/test_gone.py");
    file("tests/test_x.tmp.py");
    file("tests/sub/.gitignore", "!test_back.py\n");
    file("tests/sub/test_back.py");
    // A .ignore file can undo what a .gitignore further up has hidden, which is why test_gone2.py
    // is expected.
    file("tests/sub/.ignore", "!test_gone2.py\n");
    file("tests/sub/test_gone2.py");
    // The walk starts below the ignore files that govern it.
    auto found = collector::collect_files_in({(root / "tests").string()}, config());
    EXPECT_EQ(rel(found->test_files),
              (std::vector<std::string>{"tests/sub/test_back.py", "tests/sub/test_gone2.py", "tests/test_keep.py"}));
}

TEST_F(Tree, PruneNamesAndRoot) {
    file("build/test_root.py");
    file("build/Build/test_in.py");
    file("build/node_modules/test_nm.py");
    auto found = collector::collect_files_in({(root / "build").string()}, config());
    // Pruning by name applies below the starting folder: build is walked because it was asked for,
    // while node_modules inside it is skipped.
    EXPECT_EQ(rel(found->test_files), (std::vector<std::string>{"build/Build/test_in.py", "build/test_root.py"}));
    // Walk depth bound for one level below the root.
    std::vector<std::string> seen;
    // Depth 1 reports the root itself and its direct entries. The prune list is empty, otherwise
    // build would not be certain to appear.
    walker::walk(root, {.use_gitignore = true, .prune_names = {}, .max_depth = 1},
                 [&](const fs::path& p, walker::EntryKind) { seen.push_back(p.lexically_relative(root).string()); });
    // The visiting order is not part of what is checked here, so the entries are sorted before the
    // comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{".", "build"}));
}

TEST_F(Tree, BadPatternStopsBeforeWalking) {
    file("tests/test_a.py");
    auto c = config();
    // The first pattern would match test_a.py, yet one bad pattern fails the whole call and no
    // partial list is returned.
    c.paths.python_files = {"test_*.py", "test_[a.py"};
    auto found = collector::collect_files_in({(root / "tests").string()}, c);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), "error parsing glob 'test_[a.py': unclosed character class; missing ']'");
}

TEST_F(Tree, DoctestFilesAndMissingPaths) {
    file("pkg/a.py");
    file("pkg/conftest.py");
    file("pkg/test_b.py");
    file("pkg/notes.txt");
    auto files = collector::collect_doctest_files_in({(root / "pkg").string()}, config());
    // Doctests may sit in any Python source, so the test file patterns do not apply and
    // conftest.py is listed like the others. notes.txt is left out.
    EXPECT_EQ(rel(*files), (std::vector<std::string>{"pkg/a.py", "pkg/conftest.py", "pkg/test_b.py"}));

    // The link exists but its target does not, and that counts as missing.
    fs::create_symlink(root / "nowhere", root / "dangling");
    std::vector<std::string> targets = {(root / "pkg").string(), (root / "dangling").string(), "nope1", "nope2"};
    auto missing = target::missing_paths(targets);
    // Missing paths keep the order of the arguments, and the existing pkg is left out.
    EXPECT_EQ(missing, (std::vector<std::string>{(root / "dangling").string(), "nope1", "nope2"}));
    EXPECT_EQ(target::render_missing_paths({"nope1", "nope2"}),
              "error: no such path\n  nope1\n  nope2\n\nA path that does not exist is a usage error, not an empty "
              "run.\nNothing ran. See docs/user/reference/exit-codes.md.\n");
}

TEST(EditDistance, ClosestMatch) {
    using edit_distance::closest_match;
    std::vector<std::string> fixtures = {"fixture", "fixtures"};
    // "fixtre" is one edit from "fixture" and two from "fixtures"; both are within the limit and
    // the nearer one wins.
    EXPECT_EQ(closest_match("fixtre", fixtures, 2), "fixture");
    // Both candidates are at distance 2, because a swap of neighbours costs two edits. The limit
    // is inclusive, and on a tie the earlier candidate is kept.
    EXPECT_EQ(closest_match("ab", std::vector<std::string>{"xy", "ba"}, 2), "xy");
    // Three replacements exceed the limit of 2, so there is no suggestion.
    EXPECT_EQ(closest_match("abc", std::vector<std::string>{"xyz"}, 2), std::nullopt);
    EXPECT_EQ(closest_match("abc", std::vector<std::string>{}, 2), std::nullopt);
    EXPECT_EQ(closest_match("abcd", std::vector<std::string>{"abxx", "abcx"}, 2), "abcx");
    // The distance counts characters, not bytes: é takes two bytes in UTF-8 but is one replacement
    // away from e.
    EXPECT_EQ(edit_distance::levenshtein("é", "e"), 1u);
    EXPECT_EQ(edit_distance::levenshtein("", "abc"), 3u);
    EXPECT_EQ(edit_distance::levenshtein("kitten", "sitting"), 3u);
}

TEST(Conftests, ForRelativeModules) {
    // a/b/conftest.py lies deeper than the module and b/conftest.py beside its folder, so neither
    // applies.
    EXPECT_EQ(collector::conftests_for_modules({"conftest.py", "a/conftest.py", "b/conftest.py", "a/b/conftest.py"},
                                               {"a/test_x.py"}),
              (std::vector<std::string>{"conftest.py", "a/conftest.py"}));
    // Folders are compared by component, so the odd spellings still match. The results keep the
    // spelling they were given, and the two forms of one path are not merged.
    EXPECT_EQ(collector::conftests_for_modules({"/p/a/conftest.py", "/p/a/./conftest.py"}, {"/p//a/test_x.py"}),
              (std::vector<std::string>{"/p/a/conftest.py", "/p/a/./conftest.py"}));
}

// The ignore rules against git itself: for every file of a small tree, our walk keeps exactly
// the files that `git check-ignore` does not report (global excludes switched off).
TEST_F(Tree, GitignoreAgreesWithGit) {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    const std::vector<std::string> files = {
        "a.py", "b.log", "keep.log", "doc/a.py", "doc/deep/x.py", "build2/out.py", "src/build2/out.py",
        "src/a.py", "src/gen/x.py", "src/gen/keep/y.py", "logs/x.txt", "logs/important.txt", "x/y/z/w.py",
        "foo/bar.py", "a/foo/bar.py", "sp ace.py", "#hash.py", "!bang.py", "q1.py", "q12.py", "tmp/a/b.py",
        "d1/d2/only.py", "star/s1.md", "star/deeper/s2.md", "lit[1].py",
    };
    file(".gitignore",
         "*.log\n!keep.log\n/doc/deep/\nbuild2/\nsrc/gen/\n!src/gen/keep/\nlogs/*\n!logs/important.txt\n"
         "x/**/w.py\n**/foo/bar.py\nsp\\ ace.py\n\\#hash.py\n\\!bang.py\nq?.py\ntmp/**\nd2/\nstar/**/*.md\n"
         "lit\\[1\\].py\n");
    for (const auto& f : files) file(f);
    // check-ignore needs a real repository; the empty .git folder used elsewhere would not do.
    ASSERT_EQ(std::system(("cd '" + root.string() + "' && git init -q .").c_str()), 0);

    std::set<std::string> git_kept;
    for (const auto& f : files) {
        // The two variables keep the user's and the system's git settings, and with them any extra
        // excludes, out of the answer. The quotes protect names with a space, "#" or "!" from the
        // shell.
        std::string cmd = "cd '" + root.string() + "' && HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git check-ignore -q '" + f + "'";
        // check-ignore exits with 0 for an ignored path, so any other status counts the file as
        // kept.
        if (std::system(cmd.c_str()) != 0) git_kept.insert(f);
    }
    auto c = config();
    // Every file name must qualify, and the default prune names must not take part, so that ignore
    // rules alone decide. The .git folder stays pruned because its contents are not among the
    // files being compared.
    c.paths.python_files = {"*"};
    c.paths.norecursedirs = {".git"};
    auto found = collector::collect_files_in({root.string()}, c);
    ASSERT_TRUE(found);
    std::set<std::string> ours;
    for (const auto& p : rel(found->test_files))
        if (p != ".gitignore") ours.insert(p);
    // The oracle really ran: most of the tree is ignored, a few files are re-included.
    EXPECT_LT(git_kept.size(), files.size() - 10);
    EXPECT_TRUE(git_kept.contains("keep.log"));
    EXPECT_TRUE(git_kept.contains("logs/important.txt"));
    EXPECT_EQ(ours, git_kept);
}
