// Affected-test selection and the import graph, without git where the functions allow it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "discovery/affected.hpp"
#include "discovery/import_graph.hpp"

using namespace vornale::discovery;
namespace fs = std::filesystem;

namespace {

// Owns a directory for the length of one test. The process id keeps parallel test processes apart,
// and the object's address keeps apart directories that exist at the same time in one process.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("plugaff-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // Creates missing parent directories and returns the full path. The name must be relative,
    // since joining an absolute path would replace the temporary directory.
    std::string write(const std::string& rel, const std::string& text) const {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel) << text;
        return (path / rel).string();
    }
};

}  // namespace

TEST(Affected, DiffOutputSplitsLinesAndKeepsQuoting) {
    // Carriage returns and blank lines disappear, while a name that git has quoted keeps its
    // quotes and octal escapes.
    EXPECT_EQ(affected::parse_diff_output("a.py\r\nb.py\n\n\"caf\\303\\251.py\"\n"),
              (std::vector<std::string>{"a.py", "b.py", "\"caf\\303\\251.py\""}));
    // The length is given because the constructor would otherwise stop at the first NUL. 13 is 6 +
    // 1 + 6, so the last name arrives without a closing NUL and must still be returned. The line
    // break inside it is part of the name.
    EXPECT_EQ(affected::parse_z_output(std::string("a b.py\0c\nd.py\0", 13)),
              (std::vector<std::string>{"a b.py", "c\nd.py"}));
    EXPECT_TRUE(affected::parse_z_output("").empty());
}

TEST(Affected, ClassificationStopsAtTheProjectFile) {
    std::uint64_t ignored = 0;
    // Entries are taken in order up to the top-level pyproject.toml, so later.py never becomes a
    // source. A name that merely ends in conftest.py counts as a conftest, but a pyproject.toml in
    // a subdirectory is not the project file.
    auto changed = affected::classify({"README.md", "tests/myconftest.py", "pkg/a.py", "sub/pyproject.toml",
                                       "pyproject.toml", "later.py", "later.txt"},
                                      ignored);
    EXPECT_TRUE(changed.config_changed);
    EXPECT_EQ(changed.conftests, std::vector<std::string>{"tests/myconftest.py"});
    EXPECT_EQ(changed.sources, std::vector<std::string>{"pkg/a.py"});
    EXPECT_EQ(ignored, 2u);  // README.md and sub/pyproject.toml; nothing after pyproject.toml
}

TEST(Affected, GitOutputVerdicts) {
    // Exit status 0 is a success whatever git wrote to its error output.
    EXPECT_TRUE(affected::check_git_output({0, "", "warning: anything"}));
    // The mixed capitals check that the phrase is recognised without regard to case.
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
    // /r/testsx shares its first letters with /r/tests but lies outside it, so a plain prefix
    // comparison would wrongly select test_d.py for tests/conftest.py. A conftest.py at the root
    // reaches all four files.
    std::vector<std::string> tests{"/r/tests/test_a.py", "/r/tests/unit/test_b.py", "/r/other/test_c.py",
                                   "/r/testsx/test_d.py"};
    EXPECT_EQ(affected::directly_changed_tests(tests, "/r", {"tests/test_a.py", "pkg/x.py"}),
              std::vector<std::string>{"/r/tests/test_a.py"});
    EXPECT_EQ(affected::conftest_affected_tests(tests, "/r", {"tests/conftest.py"}),
              (std::vector<std::string>{"/r/tests/test_a.py", "/r/tests/unit/test_b.py"}));
    EXPECT_EQ(affected::conftest_affected_tests(tests, "/r", {"conftest.py"}).size(), 4u);
}

TEST(Affected, ReferenceBeginningWithADashIsRefusedBeforeGitRuns) {
    // Git would read a leading dash as the start of an option. The directory does not exist, so
    // getting this message and not a git failure shows that the reference is checked first.
    auto result = affected::filter_affected_with_diagnostics({}, "/nonexistent", "--output=/tmp/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(affected::display(result.error()),
              "invalid --affected reference '--output=/tmp/x': a reference cannot begin with '-'");
}

TEST(ImportGraph, ModuleNamesOfAPath) {
    using import_graph::file_to_modules;
    // A path gives its own module name and then each enclosing package. __init__.py stands for its
    // directory, which leaves nothing at the top level, and the leading dot of ".hidden" does not
    // start an extension.
    EXPECT_EQ(file_to_modules("src/pkg/util.py"), (std::vector<std::string>{"src.pkg.util", "src.pkg", "src"}));
    EXPECT_EQ(file_to_modules("pkg/__init__.py"), std::vector<std::string>{"pkg"});
    EXPECT_TRUE(file_to_modules("__init__.py").empty());
    EXPECT_EQ(file_to_modules(".hidden"), std::vector<std::string>{".hidden"});
}

TEST(ImportGraph, SourceRootsAndProjectRootAnchors) {
    TempDir repo;
    repo.write("proj/src/mylib/core.py", "");
    repo.write("proj/pkg/__init__.py", "");
    repo.write("proj/pkg/mod.py", "");
    // The repository root comes first and the project root second. One file can have several
    // names: core.py is proj.src.mylib.core from the repository and mylib.core from the src
    // directory. The __init__.py written above is what makes pkg a package, so mod.py is not
    // importable as plain "mod".
    import_graph::Anchors anchors{repo.path.string(), (repo.path / "proj").string()};
    auto src = import_graph::changed_modules("proj/src/mylib/core.py", anchors);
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
    // Each dotted import adds all its prefixes, so pkg.sub.mod gives three names. A from-import
    // adds the module but not the name taken from it, relative imports add nothing, and imports
    // nested in functions or try blocks are found.
    EXPECT_EQ(names, (std::set<std::string>{"pkg", "pkg.sub", "pkg.sub.mod", "other", "inner", "inner.deep"}));
    // A file CPython refuses (in its parser or its compiler) counts as affected: the run reports it.
    for (const char* broken : {"def (:\n", "import pkg\nreturn 1\n"}) {
        std::string bad = dir.write("test_bad.py", broken);
        // The result is absent and not an empty set, because an empty set would mean "imports
        // nothing" and the file would be left out.
        EXPECT_FALSE(import_graph::extract_imported_modules(bad).has_value()) << broken;
        auto analysed = import_graph::resolve_affected_with_diagnostics({bad}, {"elsewhere.py"});
        EXPECT_TRUE(analysed[0].is_affected) << broken;
    }

    // pkg/other.py stands for pkg.other and pkg, and the test's import of pkg.sub.mod includes
    // pkg, so they meet there. name.py does not match, since "name" is only something taken from
    // other.
    auto analyses = import_graph::resolve_affected_with_diagnostics({test}, {"pkg/other.py", "name.py"});
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_TRUE(analyses[0].is_affected);
    EXPECT_EQ(analyses[0].matched_modules, std::vector<std::string>{"pkg"});
    // The relative import means a neighbour of the test file, so a change in the top-level pkg
    // does not touch it.
    auto relative_only = import_graph::resolve_affected_with_diagnostics(
        {dir.write("test_rel.py", "from . import pkg\n")}, {"pkg/other.py"});
    EXPECT_FALSE(relative_only[0].is_affected);
}
