// Affected-test selection and the import graph, without git where the functions allow it.
#include <gtest/gtest.h>

#include "../temp_dir.hpp"

#include <filesystem>
#include <fstream>

#include "discovery/affected.hpp"
#include "discovery/import_graph.hpp"

using namespace vornale::discovery;
namespace fs = std::filesystem;

namespace {

using vornale::test_files::TempDir;

}  // namespace

TEST(Affected, DiffOutputSplitsLinesAndKeepsQuoting) {
    // The carriage return goes with its line break and the blank line is dropped. A name that git
    // has quoted stays exactly as printed, with its quotes and octal escapes undecoded.
    EXPECT_EQ(affected::parse_diff_output("a.py\r\nb.py\n\n\"caf\\303\\251.py\"\n"),
              (std::vector<std::string>{"a.py", "b.py", "\"caf\\303\\251.py\""}));
    // The explicit length is needed because the text contains NUL characters. It counts 6 + 1 + 6
    // characters and so ends before the last NUL, which shows that an unterminated final record is
    // still returned. A line break inside a name does not split it.
    EXPECT_EQ(affected::parse_z_output(std::string("a b.py\0c\nd.py\0", 13)),
              (std::vector<std::string>{"a b.py", "c\nd.py"}));
    EXPECT_TRUE(affected::parse_z_output("").empty());
}

TEST(Affected, ClassificationStopsAtTheProjectFile) {
    std::uint64_t ignored = 0;
    // README.md is the one ignored entry, and myconftest.py shows that a conftest is recognised by
    // the end of its path. The two later files would appear in sources, unplaced or the ignored
    // count if classification went on past the project file.
    auto changed = affected::classify({"README.md", "tests/myconftest.py", "pkg/a.py", "sub/pyproject.toml",
                                       "pyproject.toml", "later.py", "later.txt"},
                                      ignored);
    EXPECT_TRUE(changed.config_changed);
    EXPECT_EQ(changed.conftests, std::vector<std::string>{"tests/myconftest.py"});
    EXPECT_EQ(changed.sources, std::vector<std::string>{"pkg/a.py"});
    // A sub-project's pyproject.toml counts as the project's own; nothing after it is looked at.
    EXPECT_EQ(ignored, 1u);
    EXPECT_TRUE(changed.unplaced.empty());
}

TEST(Affected, ClassificationPlacesHomesAndRefusesToGuessAboutDataFiles) {
    std::uint64_t ignored = 0;
    // The last argument lists the untracked files. report.xml is in it and is ignored, whereas
    // table.json and Makefile are not and end up unplaced.
    auto changed = affected::classify({"docs/guide.rst", "pkg/__init__.py", "tests/__fixtures__.py", "pkg/x.pyi",
                                       "pkg/data/table.json", "report.xml", "Makefile"},
                                      ignored, {"report.xml"});
    EXPECT_FALSE(changed.config_changed);
    EXPECT_EQ(changed.sources, (std::vector<std::string>{"pkg/__init__.py", "tests/__fixtures__.py"}));
    // A home is listed in addition to its place among the sources, not instead of it.
    EXPECT_EQ(changed.homes, (std::vector<std::string>{"pkg/__init__.py", "tests/__fixtures__.py"}));
    // Documentation, type stubs and untracked leftovers are ignored; tracked data is not placed.
    EXPECT_EQ(ignored, 3u);
    EXPECT_EQ(changed.unplaced, (std::vector<std::string>{"pkg/data/table.json", "Makefile"}));
}

TEST(Affected, GitOutputVerdicts) {
    // The exit code decides: text on the error stream does not turn a zero exit into a failure.
    EXPECT_TRUE(affected::check_git_output({0, "", "warning: anything"}));
    // The phrase is recognised whatever its letter case and gets its own message; other failures
    // pass git's text on.
    auto not_repo = affected::check_git_output({128, "", "fatal: Not A Git Repository (or any parent)"});
    ASSERT_FALSE(not_repo);
    EXPECT_EQ(affected::display(not_repo.error()), "--affected requires a git repository");
    auto failed = affected::check_git_output({128, "", "fatal: bad revision 'x'\n"});
    ASSERT_FALSE(failed);
    // The message is shown inside one line: git's closing line breaks go.
    EXPECT_EQ(affected::display(failed.error()), "git command failed: fatal: bad revision 'x'");
    auto crlf = affected::check_git_output({128, "", "fatal: one\r\n\n"});
    ASSERT_FALSE(crlf);
    EXPECT_EQ(affected::display(crlf.error()), "git command failed: fatal: one");
}

TEST(Affected, DirectAndConftestSteps) {
    // The tests are absolute paths, while changed files are relative to the root given as second
    // argument. The testsx folder is there to catch a plain prefix comparison, which would put it
    // under tests.
    std::vector<std::string> tests{"/r/tests/test_a.py", "/r/tests/unit/test_b.py", "/r/other/test_c.py",
                                   "/r/testsx/test_d.py"};
    EXPECT_EQ(affected::directly_changed_tests(tests, "/r", {"tests/test_a.py", "pkg/x.py"}),
              std::vector<std::string>{"/r/tests/test_a.py"});
    EXPECT_EQ(affected::conftest_affected_tests(tests, "/r", {"tests/conftest.py"}),
              (std::vector<std::string>{"/r/tests/test_a.py", "/r/tests/unit/test_b.py"}));
    // A conftest.py at the root governs the whole list, testsx included.
    EXPECT_EQ(affected::conftest_affected_tests(tests, "/r", {"conftest.py"}).size(), 4u);
}

TEST(Affected, ReferenceBeginningWithADashIsRefusedBeforeGitRuns) {
    // Git would read a leading dash as an option, not as a revision. The root directory does not
    // exist, so getting this exact message shows that the reference is checked before the
    // directory matters.
    auto result = affected::filter_affected_with_diagnostics({}, "/nonexistent", "--output=/tmp/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(affected::display(result.error()),
              "invalid --affected reference '--output=/tmp/x': a reference cannot begin with '-'");
}

TEST(ImportGraph, ModuleNamesOfAPath) {
    using import_graph::file_to_modules;
    // A file yields its own dotted name and that of each parent, because importing a submodule
    // also runs its parent packages.
    EXPECT_EQ(file_to_modules("src/pkg/util.py"), (std::vector<std::string>{"src.pkg.util", "src.pkg", "src"}));
    EXPECT_EQ(file_to_modules("pkg/__init__.py"), std::vector<std::string>{"pkg"});
    // An __init__.py stands for its folder, and at the top there is no folder left to name.
    EXPECT_TRUE(file_to_modules("__init__.py").empty());
    // The leading dot does not start an extension, so nothing is stripped from the name.
    EXPECT_EQ(file_to_modules(".hidden"), std::vector<std::string>{".hidden"});
}

TEST(ImportGraph, SourceRootsAndProjectRootAnchors) {
    TempDir repo;
    repo.write("proj/src/mylib/core.py", "");
    repo.write("proj/pkg/__init__.py", "");
    repo.write("proj/pkg/mod.py", "");
    // The anchors are the repository root, the project root and the plugin modules. Changed paths
    // are relative to the first, while imports may be written from the second or from a source
    // folder below it.
    import_graph::Anchors anchors{repo.path.string(), (repo.path / "proj").string(), {}};
    auto src = import_graph::changed_modules("proj/src/mylib/core.py", anchors);
    // One file gets names from several starting points: proj/src/mylib/core.py is mylib.core seen
    // from src and proj.src.mylib.core seen from the repository.
    EXPECT_TRUE(src.contains("mylib.core") && src.contains("mylib") && src.contains("proj.src.mylib.core"));
    auto pkg = import_graph::changed_modules("proj/pkg/mod.py", anchors);
    EXPECT_TRUE(pkg.contains("pkg.mod"));
    EXPECT_FALSE(pkg.contains("mod"));  // pkg is a package, not a source root
}

TEST(ImportGraph, ImportsOfATestFile) {
    TempDir dir;
    std::string test = dir.write("test_x.py",
                                 "import pkg.sub.mod as m\n"
                                 "from other import name\n"
                                 "from . import sibling\n"
                                 "from .rel import thing\n"
                                 "def test_f():\n"
                                 "    try:\n"
                                 "        import inner.deep\n"
                                 "    except ImportError:\n"
                                 "        pass\n");
    auto names = import_graph::extract_imported_modules(test);
    // A dotted import adds its parents too, and an import inside a function or a try block counts
    // like one at the top. Relative imports add nothing here, and "from other import name" adds
    // other but not other.name.
    EXPECT_EQ(names, (std::set<std::string>{"pkg", "pkg.sub", "pkg.sub.mod", "other", "inner", "inner.deep"}));
    // A file CPython refuses (in its parser or its compiler) counts as affected: the run reports it.
    for (const char* broken : {"def (:\n", "import pkg\nreturn 1\n"}) {
        std::string bad = dir.write("test_bad.py", broken);
        EXPECT_FALSE(import_graph::extract_imported_modules(bad).has_value()) << broken;
        // The changed file has nothing to do with the broken one, so the verdict can come only
        // from the failed analysis.
        auto analysed = import_graph::resolve_affected_with_diagnostics({bad}, {"elsewhere.py"});
        EXPECT_TRUE(analysed[0].is_affected) << broken;
    }

    auto analyses = import_graph::resolve_affected_with_diagnostics({test}, {"pkg/other.py", "name.py"});
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_TRUE(analyses[0].is_affected);
    // pkg/other.py stands for pkg.other and pkg, and the test imports pkg on the way to
    // pkg.sub.mod. name.py matches nothing, since the name taken from other is not a module of its
    // own.
    EXPECT_EQ(analyses[0].matched_modules, std::vector<std::string>{"pkg"});
    // The pkg in a relative import is a sibling of the test file, so it must not match the
    // top-level pkg.
    auto relative_only = import_graph::resolve_affected_with_diagnostics(
        {dir.write("test_rel.py", "from . import pkg\n")}, {"pkg/other.py"});
    EXPECT_FALSE(relative_only[0].is_affected);
}

TEST(ImportGraph, FollowsImportsTransitivelyRelativelyAndByLiteralName) {
    TempDir repo;
    repo.write("pkg/__init__.py", "from .a import A\n");
    repo.write("pkg/a.py", "from . import b\nA = 1\n");
    repo.write("pkg/b.py", "import helpers.deep\n");
    repo.write("helpers/__init__.py", "");
    repo.write("helpers/deep.py", "X = 1\n");
    repo.write("lib/loaded.py", "Y = 1\n");
    repo.write("lib/other.py", "Z = 1\n");
    repo.write("lib/opener.py", "import importlib\n\ndef load(name):\n    return importlib.import_module(name)\n");
    std::string via_package = repo.write("tests/test_pkg.py", "from pkg import A\n");
    // The call is spread over two lines, so a search line by line for the literal name would miss
    // it.
    std::string by_name = repo.write("tests/test_named.py",
                                     "import importlib\nmod = importlib.import_module(\n    'lib.loaded')\n");
    std::string dunder = repo.write("tests/test_dunder.py", "def test_x():\n    __import__(\"lib.loaded\")\n");
    std::string opener = repo.write("tests/test_open.py", "from lib import opener\n");
    std::string unrelated = repo.write("tests/test_none.py", "import os\n");
    import_graph::Anchors anchors{repo.path.string(), repo.path.string(), {}};
    // Runs the whole analysis again over the same five tests for one changed path. Bare file names
    // are returned because the temporary folder differs from run to run.
    auto affected_by = [&](const std::string& change) {
        std::set<std::string> out;
        for (const auto& a : import_graph::resolve_affected_with_diagnostics(
                 {via_package, by_name, dunder, opener, unrelated}, {change}, anchors))
            if (a.is_affected) out.insert(fs::path(a.test_file).filename().string());
        return out;
    };
    // pkg/__init__ -> pkg.a -> pkg.b (relative) -> helpers.deep: a change three steps away is seen.
    EXPECT_EQ(affected_by("helpers/deep.py"), (std::set<std::string>{"test_pkg.py", "test_open.py"}));
    // Both spellings of a literal dynamic import lead to the module. test_open.py is selected as
    // well, since its opener could load anything.
    EXPECT_EQ(affected_by("lib/loaded.py"),
              (std::set<std::string>{"test_named.py", "test_dunder.py", "test_open.py"}));
    // lib.opener imports by a computed name: any change may reach its importers.
    EXPECT_EQ(affected_by("lib/other.py"), (std::set<std::string>{"test_open.py"}));
}

TEST(ImportGraph, ConftestsHomesAndPluginsImportForTheTestsBelowThem) {
    TempDir repo;
    repo.write("shared/__init__.py", "");
    repo.write("shared/db.py", "");
    repo.write("shared/plug.py", "import shared.db\n");
    repo.write("tests/unit/conftest.py", "from shared import db\n");
    // Both test files are empty, so a selection can come only from a conftest.py or a plugin.
    std::string below = repo.write("tests/unit/test_u.py", "");
    std::string beside = repo.write("tests/test_t.py", "");
    auto selected = [&](const std::vector<std::string>& plugins) {
        std::set<std::string> out;
        import_graph::Anchors anchors{repo.path.string(), repo.path.string(), plugins};
        for (const auto& a : import_graph::resolve_affected_with_diagnostics({below, beside}, {"shared/db.py"}, anchors))
            if (a.is_affected) out.insert(fs::path(a.test_file).filename().string());
        return out;
    };
    EXPECT_EQ(selected({}), std::set<std::string>{"test_u.py"});
    // A plugin is loaded for the whole run, so what it imports counts for both tests.
    EXPECT_EQ(selected({"shared.plug"}), (std::set<std::string>{"test_u.py", "test_t.py"}));
}
