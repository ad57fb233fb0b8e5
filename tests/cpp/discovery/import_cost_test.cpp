/*
 * Checks, on small trees written to a temporary directory, which modules a test file imports and
 * how many bytes of project source those imports would still have to compile. The first test goes
 * from Python text through the pre-scan to a list of module names. The second passes such lists to
 * the byte counter, then to the yes, no or unknown verdict over several files. Its steps share one
 * tree and depend on their order, because compiling and then touching one source changes the later
 * totals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "discovery/import_cost.hpp"
#include "discovery/prescan.hpp"
#include "discovery/stdlib_names.hpp"
#include "../temp_dir.hpp"

using namespace vornale::discovery;
using vornale::test_files::TempDir;
namespace fs = std::filesystem;

namespace {

// Each call overwrites the same test_modules.py. An empty result can mean no imports or a failed
// pre-scan; the expectation tells them apart by failing with the text.
std::vector<std::string> modules_of(const TempDir& dir, const std::string& text) {
    const PrescanResult result = prescan_with_ast(dir.write("test_modules.py", text), false);
    const auto* tests = std::get_if<prescan_result::Tests>(&result);
    EXPECT_TRUE(tests && tests->imported_modules) << text;
    return tests && tests->imported_modules ? *tests->imported_modules : std::vector<std::string>{};
}

// Writes the compiled entry CPython would look for beside `source`.
void compile_beside(const std::string& source) {
    // For pkg/core.py this makes pkg/__pycache__/core.cpython-314.pyc. The tag in the name has to
    // be that of the interpreter the tests run with, or the entry is not the one looked for.
    const fs::path p(source);
    fs::create_directories(p.parent_path() / "__pycache__");
    // The stream is a temporary, so the entry is closed and on disk when this statement ends,
    // before any check of its time.
    std::ofstream(p.parent_path() / "__pycache__" / (p.stem().string() + ".cpython-314.pyc")) << "code";
}

}  // namespace

TEST(ImportCost, TheModulesAreWhatImportTimeCodeImportsAbsolutely) {
    init_stdlib_names();
    TempDir dir("modules");
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> modules;
    };
    for (const Case& c : std::vector<Case>{
             {"dotted, each once, in order; what is imported from a package may be a module of it",
              "import os.path\nimport data, os\nfrom pkg.sub import x\nimport data.more as m\nfrom star import *\n",
              {"os.path", "data", "os", "pkg.sub", "pkg.sub.x", "data.more", "star"}},
             {"relative imports name the test's own package", "from . import helpers\nfrom .conf import x\nimport a\n",
              {"a"}},
             {"blocks at the top level and class bodies run at import",
              "try:\n    import fast\nexcept ImportError:\n    import slow\nif X:\n    from cond import y\n"
              "with ctx():\n    import inside\nclass T:\n    import attr\n",
              {"fast", "slow", "cond", "cond.y", "inside", "attr"}},
             {"a function's imports run when it is called", "def helper():\n    import later\n", {}},
         }) {
        // The appended test matters: a module without tests gets another kind of verdict, which
        // carries no import list, and modules_of would fail.
        EXPECT_EQ(modules_of(dir, std::string(c.text) + "\ndef test_x():\n    pass\n"), c.modules) << c.name;
    }
}

TEST(ImportCost, CountsTheProjectSourceNotYetCompiledThatATestFileLoads) {
    TempDir dir("cost");
    // The sizes differ so that a total shows which files were counted.
    const std::string root = dir.path.string();
    // A data module beside tests outside any package, a package at the root with tests of its own,
    // one in a `src` folder, and tests inside a package.
    dir.write("tests/bigdata.py", std::string(1000, 'x'));
    const std::string loose = dir.write("tests/test_loose.py");
    dir.write("pkg/__init__.py", std::string(100, 'x'));
    const std::string core = dir.write("pkg/core.py", std::string(200, 'x'));
    dir.write("pkg/sub/__init__.py", std::string(30, 'x'));
    dir.write("pkg/tests/__init__.py", std::string(7, 'x'));
    dir.write("pkg/test_helpers.py", std::string(5000, 'x'));
    dir.write("pkg/.hidden/big.py", std::string(5000, 'x'));
    dir.write("pkg/notes.txt", std::string(5000, 'x'));
    const std::string inside = dir.write("pkg/tests/test_pkg.py", std::string(5000, 'x'));
    dir.write("src/lib/__init__.py", std::string(40, 'x'));
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> modules;
        std::uint64_t bytes;
    };
    // Worked totals: pkg is 100 + 200 + 30 = 330, and pkg.sub is 100 + 30 = 130 because the parent
    // package runs first, while the unknown pkg.sub.name adds nothing. The test inside the package
    // starts from 100 + 7 = 107; importing pkg adds 200 + 30 for 337, and bigdata adds nothing
    // there since it lies beside the other test.
    for (const Case& c : std::vector<Case>{
             {"a module beside the test", loose, {"bigdata"}, 1000},
             {"a package: its modules, not its tests, hidden folders or other files", loose, {"pkg"}, 330},
             {"a module of a package, and the package's own", loose, {"pkg.core"}, 300},
             {"a package inside a package", loose, {"pkg.sub", "pkg.sub.name"}, 130},
             {"a package of tests loads none of them", loose, {"pkg.tests"}, 107},
             {"a package in the src folder", loose, {"lib"}, 40},
             {"names found nowhere count nothing", loose, {"os", "numpy.linalg"}, 0},
             {"several add up", loose, {"bigdata", "lib", "os"}, 1040},
             {"a test inside a package loads the packages it sits in", inside, {"os"}, 107},
             {"and counts each file once", inside, {"pkg", "pkg.core", "bigdata"}, 337},
         }) {
        // A new counter for each case, so no case depends on what an earlier one counted.
        SourceToCompile counter(root, 1'000'000);
        EXPECT_EQ(counter.bytes(c.file, c.modules), c.bytes) << c.name;
    }
    // Counting stops at what the caller asks about.
    EXPECT_EQ(SourceToCompile(root, 500).bytes(loose, {"bigdata", "pkg"}), 500u);
    // A module compiled since it was last changed costs nothing to import again; one changed after
    // its entry was written does.
    compile_beside(core);
    EXPECT_TRUE(has_current_bytecode(core));
    // The 200 bytes of core.py drop out of 330.
    EXPECT_EQ(SourceToCompile(root, 1'000'000).bytes(loose, {"pkg"}), 130u);
    // Five seconds puts the source's time past that of the entry just written.
    const auto later = fs::last_write_time(core) + std::chrono::seconds(5);
    fs::last_write_time(core, later);
    EXPECT_FALSE(has_current_bytecode(core));
    EXPECT_EQ(SourceToCompile(root, 1'000'000).bytes(loose, {"pkg"}), 330u);

    // Whether every file's import compiles that much first: one below is enough to say no; unknown
    // where any file's imports are (a verdict read back from the pre-scan cache), and for no file.
    using Files = std::vector<FileImports>;
    // core.py counts again after the touch above, so the second file is at exactly 337 and the
    // first at 1000. A threshold of 337 is met by both, and 338 fails on the second.
    EXPECT_EQ(every_file_compiles_first(Files{{loose, {{"bigdata"}}}, {inside, {{"pkg"}}}}, root, 337), true);
    EXPECT_EQ(every_file_compiles_first(Files{{loose, {{"bigdata"}}}, {inside, {{"pkg"}}}}, root, 338), false);
    EXPECT_EQ(every_file_compiles_first(Files{{loose, {{"bigdata"}}}, {loose, std::vector<std::string>{}}}, root, 1),
              false);
    // The first file meets the threshold, but one unknown import list still leaves the whole
    // answer unknown.
    EXPECT_EQ(every_file_compiles_first(Files{{loose, {{"bigdata"}}}, {inside, std::nullopt}}, root, 1), std::nullopt);
    EXPECT_EQ(every_file_compiles_first(Files{}, root, 1), std::nullopt);
}
