// Collection against the real Python side, on small projects written to a temporary directory.
#include "collect/collection.hpp"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/session.hpp"
#include "collect/module_cache.hpp"
#include "config/config.hpp"
#include "core/files/stamp.hpp"
#include "core/py/values.hpp"
#include "discovery/collector.hpp"
#include "discovery/prescan.hpp"
#include "discovery/prescan_cache.hpp"

namespace vornale::collect {
namespace {

namespace fs = std::filesystem;

// Forgets the Python modules a project imported, so the next project may reuse their names.
void forget_modules(const fs::path& root) {
    // The loop walks a list copy, since deleting from a dictionary while iterating over it raises
    // an error. Modules without a __file__, or with None there, are treated as having an empty
    // path and stay. The root is inserted through repr, so quotes and backslashes in it remain
    // valid Python.
    const std::string code = "import sys\n"
                             "for _n, _m in list(sys.modules.items()):\n"
                             "    if (getattr(_m, '__file__', None) or '').startswith(" +
                             py::repr(py::str(root.string()).get()) + "):\n"
                             "        del sys.modules[_n]\n";
    // PyRun_SimpleString prints and clears an exception itself and only returns a nonzero value,
    // so the failure has to be reported here.
    if (PyRun_SimpleString(code.c_str()) != 0) ADD_FAILURE() << "could not forget modules";
}

// A project on disk together with what the file walk found in it. It can be moved but not copied:
// the destructor of a copy would forget modules that the original still uses. The tests declare
// the session after the project, so the session is destroyed first and the modules go afterwards.
struct Project {
    fs::path root;
    config::Config config;
    std::vector<std::string> files;
    std::vector<std::string> conftests;
    Project() = default;
    Project(Project&&) = default;
    ~Project() {
        // An empty root means that no directory was ever assigned. Passing it on would make an
        // empty prefix, which matches every module in the interpreter.
        if (!root.empty()) forget_modules(root);
    }
};

// The process id separates concurrent processes and the counter separates projects within one.
fs::path fresh_dir() {
    static std::atomic<int> counter{0};
    fs::path dir = fs::temp_directory_path() /
                   ("vornale-collect-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Symbolic links are resolved so that the root is a literal prefix of resolved paths, since
    // the tests compare whole path strings. The directory has to exist before canonical is called.
    return fs::canonical(dir);
}

// Writes the files, waits until their stamps are old enough to be cached, fills in the
// configuration and only then walks the paths. Relative testpaths are placed under the new root;
// with none given, the root itself is walked.
Project make_project(const std::map<std::string, std::string>& files, std::vector<std::string> testpaths = {"tests"},
                     std::vector<std::string> markers = {"slow", "db"}) {
    Project p;
    p.root = fresh_dir();
    for (const auto& [rel, text] : files) {
        fs::path path = p.root / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Items are cached only under stamps older than the clock's tick; let the tick pass.
    while (true) {
        // Each pass looks for the newest change time among the files and leaves only when the
        // clock is strictly past it. If both are still equal, it sleeps for a millisecond and
        // looks again. With no files the newest time stays 0, so there is nothing to wait for.
        std::uint64_t newest = 0;
        for (const auto& [rel, text] : files)
            if (auto stamp = vornale::files::file_stamp((p.root / rel).string())) newest = std::max(newest, stamp->ctime_ns);
        if (newest < vornale::files::stamp_clock_ns()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p.config.rootdir = p.root.string();
    for (const auto& tp : testpaths) p.config.paths.testpaths.push_back((p.root / tp).string());
    p.config.paths.paths = p.config.paths.testpaths.empty() ? std::vector<std::string>{p.root.string()}
                                                            : p.config.paths.testpaths;
    p.config.markers.names = std::move(markers);
    auto found = discovery::collector::collect_files_in(p.config.paths.paths, p.config);
    // Expected rather than asserted, because an ASSERT cannot leave a function that returns a
    // value. After a failed walk the file lists stay empty.
    EXPECT_TRUE(found);
    if (found) {
        p.files = found->test_files;
        p.conftests = found->conftests;
    }
    return p;
}

// Creates the session from the project's conftests and sets up asyncio before handing it over. If
// creation fails, the test is marked as failed and receives a default session, so the caller
// carries on with that.
bridge::FixtureSession open_session(const Project& p) {
    auto start = bridge::FixtureSession::create(p.conftests, p.config.rootdir);
    if (!start) {
        ADD_FAILURE() << py::values::display_text(start.error());
        return {};
    }
    auto backend = start->session.init_async_backend("asyncio");
    EXPECT_TRUE(backend);
    // The session is a member of the result, not a local variable, so it would not be moved
    // without being told to.
    return std::move(start->session);
}

std::vector<std::string> ids(const std::vector<TestItemPtr>& items, const fs::path& root) {
    std::vector<std::string> out;
    // A node id begins with the module path as collected. That part is cut off and replaced by the
    // path relative to the root, so that <root>/tests/test_a.py::test_x becomes
    // tests/test_a.py::test_x.
    for (const auto& item : items) out.push_back(fs::relative(std::string(item->module_path()), root).string() +
                                                 item->node_id.str().substr(item->module_path().size()));
    return out;
}

std::vector<std::string> texts(const std::vector<CollectError>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.text());
    return out;
}

// Relative paths with their file texts. They give eight items: one in test_db.py and seven in
// test_plain.py, where test_params counts twice for its two values of x. test_nothing.py matches
// by name but holds no test, and tests/db/__init__.py is empty.
const std::map<std::string, std::string> kBasic = {
    {"pyproject.toml", "[tool.vornale]\n"},
    {"tests/conftest.py", "import vornale as vor\n\n@vor.fixture\ndef settings() -> dict:\n    return {}\n"},
    {"tests/__fixtures__.py",
     "import vornale as vor\n\nclass Conn: pass\n\n@vor.fixture(lifetime=\"process\")\ndef conn() -> Conn:\n"
     "    return Conn()\n"},
    {"tests/db/__init__.py", ""},
    {"tests/db/__fixtures__.py",
     "import vornale as vor\n\n\n@vor.fixture(lifetime=\"package\")\ndef schema() -> list:\n    return []\n"},
    {"tests/db/test_db.py",
     "import vornale as vor\n\n@vor.mark.timeout(5)\ndef test_schema(schema: vor.Fixture[list]):\n"
     "    assert schema == []\n"},
    {"tests/pkg/test_nothing.py", "VALUE = 3\n"},
    {"tests/test_plain.py",
     "import vornale as vor\n"
     "vor_mark = vor.mark.slow\n"
     "def test_one():\n    assert 1\n"
     "@vor.mark.skip(reason='r')\ndef test_skipped():\n    pass\n"
     "@vor.mark.parametrize(x=[1, 2], y=['a'])\ndef test_params(x: int, y: str):\n    pass\n"
     "async def test_async():\n    pass\n"
     "class TestGroup:\n"
     "    @vor.mark.xfail(reason='k')\n    def test_method(self):\n        pass\n"
     "    @vor.mark.db\n    def test_uses(self, conn: vor.Fixture['conn'], settings: vor.Fixture[dict]):\n"
     "        pass\n"},
};

// Collects the sample project twice with the same caches but a new session each time. The first
// pass checks items, fixture homes and timings; the second must give the same items without
// importing a module again.
TEST(Collection, CollectsItemsHomesAndProfile) {
    Project p = make_project(kBasic);
    // Set before collecting, since the checks on out.profile below need the timings.
    p.config.collection_profile = true;
    bridge::FixtureSession session = open_session(p);
    ModuleCache cache;
    discovery::PrescanCache prescans;
    // The modules imported afresh, with the count of items each holds.
    std::vector<std::pair<std::string, std::size_t>> imported;
    // Collects into a list captured by reference, which is emptied before the second pass so that
    // it shows only that pass's imports.
    const ModuleImported tell = [&](std::string_view path, const std::vector<TestItemPtr>& items) {
        imported.emplace_back(fs::relative(std::string(path), p.root).string(), items.size());
    };
    CollectionOutput out = collect_items(p.files, p.config, session, cache, prescans, tell);

    // Comparing with an empty list rather than asking for its size makes a failure print the error
    // texts.
    ASSERT_EQ(texts(out.errors), std::vector<std::string>{});
    // test_nothing.py is missing here: having no tests, it is never imported.
    EXPECT_EQ(imported, (std::vector<std::pair<std::string, std::size_t>>{{"tests/db/test_db.py", 1},
                                                                           {"tests/test_plain.py", 7}}));
    ASSERT_EQ(ids(out.items, p.root),
              (std::vector<std::string>{"tests/db/test_db.py::test_schema", "tests/test_plain.py::test_one",
                                        "tests/test_plain.py::test_skipped", "tests/test_plain.py::test_params[1-a]",
                                        "tests/test_plain.py::test_params[2-a]", "tests/test_plain.py::test_async",
                                        "tests/test_plain.py::TestGroup::test_method",
                                        "tests/test_plain.py::TestGroup::test_uses"}));
    // Keyed by the part after the module path, such as "::test_one". The lookups below would
    // insert a null pointer for an unknown key, so they depend on the asserted id list above.
    std::map<std::string, TestItemPtr> by_id;
    for (const auto& item : out.items) by_id[item->node_id.str().substr(item->module_path().size())] = item;
    EXPECT_TRUE(by_id["::test_schema"]->markers.has(MarkerSet::kTimeout));
    // test_one has no decorator; the mark comes from the module's vor_mark.
    EXPECT_TRUE(by_id["::test_one"]->markers.contains("slow"));
    EXPECT_TRUE(by_id["::test_skipped"]->markers.has(MarkerSet::kSkip));
    // Values are kept as Python would print them, so the string is "'a'" with its quotes, while
    // the id has a bare a.
    EXPECT_EQ(by_id["::test_params[2-a]"]->param_values, (std::vector<ParamPair>{{"x", "2"}, {"y", "'a'"}}));
    EXPECT_TRUE(by_id["::test_async"]->is_async);
    EXPECT_TRUE(by_id["::TestGroup::test_method"]->markers.has(MarkerSet::kXfail));
    const auto& uses = by_id["::TestGroup::test_uses"];
    EXPECT_TRUE(uses->markers.contains("db"));
    // Only the presence of the two names is checked, so further dependencies would not fail the
    // test. One is requested by the name 'conn', the other by the type dict.
    std::set<std::string> deps;
    for (const auto& [name, param] : uses->fixture_deps) deps.insert(name);
    EXPECT_TRUE(deps.contains("conn") && deps.contains("settings")) << uses->fixture_deps.size();

    ASSERT_EQ(out.fixture_modules.size(), 2u);  // db/__init__.py declares nothing and is not recorded
    EXPECT_EQ(out.fixture_modules[0].module, (p.root / "tests/__fixtures__.py").string());
    EXPECT_EQ(out.fixture_modules[0].anchor, (p.root / "tests").string());
    // The conn fixture has the lifetime "process", which is not a package declaration, so the
    // module is recorded with an empty list.
    EXPECT_TRUE(out.fixture_modules[0].package_declarations.empty());
    EXPECT_EQ(out.fixture_modules[1].anchor, (p.root / "tests/db").string());
    ASSERT_EQ(out.fixture_modules[1].package_declarations.size(), 1u);
    EXPECT_EQ(out.fixture_modules[1].package_declarations[0].name, "schema");
    EXPECT_EQ(out.fixture_modules[1].package_declarations[0].line, 5u);

    ASSERT_TRUE(out.profile);
    // One entry for each test file in the order of the file list, so index 1 is
    // tests/pkg/test_nothing.py and index 2 is tests/test_plain.py.
    ASSERT_EQ(out.profile->files.size(), 3u);
    EXPECT_EQ(out.profile->files[1].collection_us, 0u);  // no tests: never imported
    EXPECT_GT(out.profile->files[2].collection_us, 0u);

    // A second collection takes the unchanged modules from the cache; none defines fixtures.
    bridge::FixtureSession again = open_session(p);
    imported.clear();
    CollectionOutput second = collect_items(p.files, p.config, again, cache, prescans, tell);
    EXPECT_EQ(ids(second.items, p.root), ids(out.items, p.root));
    EXPECT_TRUE(imported.empty()) << imported.size() << " modules imported again";
    ASSERT_TRUE(second.profile);
    // A time of zero marks a file that was not imported, here because its items came from the
    // cache.
    for (const auto& f : second.profile->files) EXPECT_EQ(f.collection_us, 0u) << f.path;
    // Compares the items themselves and not the pointers, so a field lost on the way through the
    // cache would show, which equal ids would not reveal.
    EXPECT_EQ(*second.items[0], *out.items[0]);
}

TEST(Collection, TestRootDerivation) {
    struct Case {
        std::map<std::string, std::string> files;
        // Empty when the root is to be found from the test files under the root directory.
        std::vector<std::string> testpaths;
        std::string expected;  // relative to the project root; "." for the root itself
    };
    const std::string t = "def test_a():\n    pass\n";
    // With testpaths, those without tests drop out if another has some: tests and docs give tests,
    // but docs alone stays docs. Several that count give their common parent, so tests/a and
    // tests/b give tests, and a file gives its directory. Without testpaths the common directory
    // of the test files is taken: b/c and b/c/d give b/c, while a and b/c give the project root.
    std::vector<Case> cases = {
        {{{"tests/test_a.py", t}, {"docs/readme.txt", ""}}, {"tests", "docs"}, "tests"},
        {{{"docs/readme.txt", ""}}, {"docs"}, "docs"},
        {{{"tests/a/test_a.py", t}, {"tests/b/test_b.py", t}}, {"tests/a", "tests/b"}, "tests"},
        {{{"tests/test_x.py", t}}, {"tests/test_x.py"}, "tests"},
        {{{"a/test_1.py", t}, {"b/c/test_2.py", t}}, {}, "."},
        {{{"b/c/test_2.py", t}, {"b/c/d/test_3.py", t}}, {}, "b/c"},
        {{{"b/c/test_2.py", t}, {"b/c/test_4.py", t}, {"b/c/d/test_3.py", t}, {"b/c/test_5.py", t}}, {}, "b/c"},
        {{{"b/test_2.py", t}, {"b/c/test_4.py", t}, {"b/test_5.py", t}, {"e/test_6.py", t}}, {}, "."},
    };
    for (const auto& c : cases) {
        Project p = make_project(c.files, c.testpaths);
        auto root = derive_test_root(p.config);
        ASSERT_TRUE(root);
        EXPECT_EQ(fs::path(*root).lexically_relative(p.root).string(), c.expected);
        // The comparison below starts from a walk of the root directory, which is the right input
        // only when no testpaths narrow it.
        if (!c.testpaths.empty()) continue;
        // The run's own walk of the root directory gives the same root without walking it again.
        auto walked = discovery::collector::collect_files_in({p.config.rootdir}, p.config);
        ASSERT_TRUE(walked);
        EXPECT_EQ(test_root_of_files(walked->test_files, p.config), root);
    }
    // With no test files there is no directory to derive, so the result is empty rather than the
    // root.
    EXPECT_EQ(test_root_of_files({}, make_project({}, {}).config), std::nullopt);
    // A testpath outside the root directory next to one inside: the root directory wins.
    Project p = make_project({{"tests/test_a.py", t}}, {"tests"});
    fs::path outside = fresh_dir();
    std::ofstream(outside / "test_o.py") << t;
    p.config.paths.testpaths.push_back(outside.string());
    // The two testpaths have only a directory above the project in common, and the result does not
    // climb past the root directory.
    EXPECT_EQ(derive_test_root(p.config), p.root.string());
}

// Each directory fails in its own way, and one collection has to report all of them while still
// returning the tests that can be collected.
TEST(Collection, ErrorsAreGatheredOverAllFiles) {
    std::map<std::string, std::string> files = {
        {"tests/test_bad_import.py", "import nope_not_here\n\ndef test_a():\n    pass\n"},
        {"tests/test_layout.py", "import vornale as vor\nraise vor.CollectionError('bad layout')\n"
                                 "def test_b():\n    pass\n"},
        {"tests/test_ok.py", "def test_ok():\n    pass\n"},
        {"tests/db/__fixtures__.py",
         "import vornale as vor\n\n@vor.fixture(lifetime=\"process\")\ndef conn() -> int:\n    return 1\n"
         "\n@vor.fixture(lifetime=\"process\")\ndef other() -> int:\n    return 2\n"},
        {"tests/db/test_db.py", "def test_db():\n    pass\n"},
        {"tests/broken/__init__.py", "def (:\n"},
        {"tests/broken/test_x.py", "def test_x():\n    pass\n"},
        {"tests/bad_home/__fixtures__.py", "def (:\n"},
        {"tests/bad_home/test_y.py", "def test_y():\n    pass\n"},
    };
    Project p = make_project(files);
    bridge::FixtureSession session = open_session(p);
    ModuleCache cache;
    discovery::PrescanCache prescans;
    CollectionOutput out = collect_items(p.files, p.config, session, cache, prescans);
    const std::string root = p.root.string();
    // The list is compared as a whole, so the order counts: errors follow the order of the paths,
    // and the two fixtures of one home follow their order in the source. Each misplaced
    // declaration has its own error.
    std::vector<std::string> expected = {
        root + "/tests/bad_home/__fixtures__.py could not be parsed (syntax error or I/O error); fixtures in this file "
               "will not be registered",
        // The package's __init__.py is only a warning as a fixture home, but importing the test below it fails.
        "collection error in " + root + "/tests/broken/test_x.py:\nSyntaxError: invalid syntax (__init__.py, line 1)",
        "conn in " + root + "/tests/db/__fixtures__.py declares lifetime=\"process\", but " + root +
            "/tests/db is not a rootdir package.\n"
            "process is the tier that does not constrain the scheduler, so anchoring it below the root attaches it to "
            "no boundary at all.\n"
            "Hint: move the declaration to " +
            root + "/tests (the deepest directory covering your declared testpaths), or drop to lifetime=\"package\" "
                   "to scope it to " +
            root + "/tests/db, or lifetime=\"module\" for per-file.",
        "other in " + root + "/tests/db/__fixtures__.py declares lifetime=\"process\", but " + root +
            "/tests/db is not a rootdir package.\n"
            "process is the tier that does not constrain the scheduler, so anchoring it below the root attaches it to "
            "no boundary at all.\n"
            "Hint: move the declaration to " +
            root + "/tests (the deepest directory covering your declared testpaths), or drop to lifetime=\"package\" "
                   "to scope it to " +
            root + "/tests/db, or lifetime=\"module\" for per-file.",
        "collection error in " + root + "/tests/test_bad_import.py:\nModuleNotFoundError: No module named 'nope_not_here'",
        "collection error: bad layout",
    };
    EXPECT_EQ(texts(out.errors), expected);
    std::vector<std::string> names = ids(out.items, p.root);
    // Found among the items although other files failed. The test in bad_home is collected too, so
    // a fixture home that cannot be parsed does not stop the tests beside it.
    EXPECT_NE(std::find(names.begin(), names.end(), "tests/test_ok.py::test_ok"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "tests/bad_home/test_y.py::test_y"), names.end());
    // The broken __init__.py yields a warning here, while the broken __fixtures__.py appears above
    // among the errors; the two kinds of home are reported differently.
    ASSERT_EQ(out.diagnostics.size(), 1u);
    EXPECT_EQ(out.diagnostics[0].severity, Severity::Warning);
    EXPECT_EQ(out.diagnostics[0].context, "fixture registration");
    EXPECT_EQ(out.diagnostics[0].file, root + "/tests/broken/__init__.py");
}

// The error needs both conditions. test_x has the mark and sits under a package fixture; test_y
// has no mark, and test_z has the mark but no such fixture around it, so neither is reported.
TEST(Collection, InprocessTestUnderPackageFixture) {
    std::map<std::string, std::string> files = {
        {"tests/pkg/__fixtures__.py",
         "import vornale as vor\n\n@vor.fixture(lifetime=\"package\")\ndef db() -> int:\n    return 1\n"},
        {"tests/pkg/test_a.py",
         "import vornale as vor\n\n@vor.mark.inprocess\ndef test_x():\n    pass\n\ndef test_y():\n    pass\n"},
        {"tests/other/test_b.py", "import vornale as vor\n\n@vor.mark.inprocess\ndef test_z():\n    pass\n"},
    };
    Project p = make_project(files);
    bridge::FixtureSession session = open_session(p);
    ModuleCache cache;
    discovery::PrescanCache prescans;
    CollectionOutput out = collect_items(p.files, p.config, session, cache, prescans);
    const std::string root = p.root.string();
    EXPECT_EQ(texts(out.errors),
              std::vector<std::string>{
                  root + "/tests/pkg/test_a.py::test_x is marked @vor.mark.inprocess but sits inside " + root +
                  "/tests/pkg, which declares a lifetime=\"package\" fixture.\n"
                  "inprocess tests run on the main process while the rest of the package runs on a worker, so the "
                  "package fixture would be built once in each \u2014 the exactly-once guarantee cannot hold.\n"
                  "Hint: drop the inprocess mark, or move the fixture to lifetime=\"module\"."});
}

TEST(Collection, HomeRegistrationRules) {
    // The declaration comes first in the failing home, so the static reading finds it although the
    // statement appended below makes the import fail.
    const std::string decl = "import vornale as vor\n\n@vor.fixture(lifetime=\"package\")\ndef db() -> int:\n    return 1\n";
    std::map<std::string, std::string> files = {
        // Plain helpers only: nothing to register, no fixture module.
        {"tests/helpers/__fixtures__.py", "def helper():\n    return 1\n"},
        {"tests/helpers/test_h.py", "def test_h():\n    pass\n"},
        // A decorated function without a lifetime declaration: registered, with no declarations.
        {"tests/plain/__fixtures__.py", "import vornale as vor\n\n@vor.fixture\ndef thing() -> int:\n    return 1\n"},
        {"tests/plain/test_p.py", "def test_p():\n    pass\n"},
        // Registration fails after the declaration: an error, but the static declaration still counts.
        {"tests/failing/__fixtures__.py", decl + "raise RuntimeError('home broke')\n"},
        {"tests/failing/test_f.py", "def test_f():\n    pass\n"},
        // A plugin anchor directory is never examined.
        {"tests/plugged/__fixtures__.py", "def (:\n"},
        {"tests/plugged/test_q.py", "def test_q():\n    pass\n"},
    };
    Project p = make_project(files);
    bridge::FixtureSession session = open_session(p);
    // Has to be recorded before collecting. The home in this directory does not parse, so looking
    // at it at all would add an error to the list checked below.
    ASSERT_TRUE(session.record_plugin_anchor((p.root / "tests/plugged").string()));
    ModuleCache cache;
    discovery::PrescanCache prescans;
    CollectionOutput out = collect_items(p.files, p.config, session, cache, prescans);
    const std::string root = p.root.string();
    // The error names the home it came from.
    EXPECT_EQ(texts(out.errors), std::vector<std::string>{"collection error in " + root +
                                                          "/tests/failing/__fixtures__.py:\nRuntimeError: home broke"});
    std::vector<std::string> modules;
    for (const auto& m : out.fixture_modules) modules.push_back(fs::relative(m.module, p.root).string());
    // helpers is absent because it registers nothing, and plugged because it is an anchor. The
    // failing home is still listed.
    EXPECT_EQ(modules, (std::vector<std::string>{"tests/failing/__fixtures__.py", "tests/plain/__fixtures__.py"}));
    ASSERT_EQ(out.fixture_modules[0].package_declarations.size(), 1u);
    EXPECT_EQ(out.fixture_modules[0].package_declarations[0].name, "db");
    EXPECT_TRUE(out.fixture_modules[1].package_declarations.empty());
    // One test in each of the four directories: neither a failed home nor a plugin anchor costs
    // the tests next to it.
    EXPECT_EQ(out.items.size(), 4u);
}

// What the pre-scan reads statically must be what Python collects, item for item: node ids, marks
// (the test's own and the module's `vor_mark`) and parametrize names. Marks the pre-scan calls open
// may grow at import, so there it reads a part of them. Files the pre-scan calls dynamic, and files
// that failed to collect, are left out.
struct Seen {
    // Kept in a sorted set, which the subset check with std::includes requires.
    std::set<std::string> marks;
    // A vector, because the order of the parametrize names is compared as well.
    std::vector<std::string> param_names;
    // When set, the marks are a lower bound and not the full set.
    bool marks_open = false;
};

// Builds the same structure, from node id to marks and parameter names, once from the collected
// items and once from the pre-scan, then compares them file by file. Differences are recorded
// without stopping, so one run shows all of them.
void cross_check(const Project& p, const CollectionOutput& out) {
    std::map<std::string, std::map<std::string, Seen>> from_python;  // per file
    for (const auto& item : out.items) {
        std::string id = item->node_id.str();
        // Python gives one item for each parameter set, the pre-scan one for each function.
        // Cutting at the bracket folds test_params[1-a] and test_params[2-a] into a single
        // test_params entry.
        if (auto bracket = id.find('['); bracket != std::string::npos) id.erase(bracket);
        Seen& s = from_python[std::string(item->module_path())][id];
        for (auto name : item->markers.iter()) s.marks.insert(std::string(name));
        // Several items can share this entry, so the names are started afresh each time; otherwise
        // x, y would grow to x, y, x, y. The marks may pile up, since a set ignores repeats.
        s.param_names.clear();
        for (const auto& pv : item->param_values) s.param_names.push_back(pv.name);
    }
    std::size_t compared = 0;
    std::size_t static_files = 0;
    for (const auto& file : p.files) {
        auto scanned = discovery::prescan_with_ast(file, false);
        auto* tests = std::get_if<discovery::prescan_result::Tests>(&scanned);
        // The pointer is null when the scan gave another kind of result. A file with no entry from
        // Python produced no items, so there is nothing to compare it with.
        if (!tests || tests->dynamic || !from_python.contains(file)) continue;
        ++static_files;
        std::map<std::string, Seen> from_prescan;
        for (const auto& item : tests->items) {
            // Rebuilds the id in the form Python's side has: file, then the class if there is one,
            // then the function.
            std::string id = file + "::" + (item.class_name ? *item.class_name + "::" : "") + item.name;
            Seen& s = from_prescan[id];
            // parametrize is left out since the collected items show it as parameter names and not
            // as a marker.
            for (const auto& m : item.markers)
                if (m.name != "parametrize") s.marks.insert(m.name);
            // Module marks apply to each test of the file, but are added only if they were read
            // exactly.
            if (tests->module_marks_exact)
                for (const auto& m : tests->module_marks) s.marks.insert(m);
            s.param_names = item.parametrize_names;
            s.marks_open = item.marks_open;
        }
        const auto& python = from_python[file];
        // Both maps are sorted by id, so the two lists line up whatever the source order was.
        std::vector<std::string> python_ids, prescan_ids;
        for (const auto& entry : python) python_ids.push_back(entry.first);
        for (const auto& entry : from_prescan) prescan_ids.push_back(entry.first);
        EXPECT_EQ(python_ids, prescan_ids) << file;
        for (const auto& [id, seen] : from_prescan) {
            // A missing id has already been reported by the list comparison, and at() would throw
            // for it.
            if (!python.contains(id)) continue;
            const auto& marks = python.at(id).marks;
            // With open marks, slow from the pre-scan agrees with db and slow from Python;
            // otherwise the two sets must be equal.
            if (seen.marks_open)
                EXPECT_TRUE(std::includes(marks.begin(), marks.end(), seen.marks.begin(), seen.marks.end())) << id;
            else
                EXPECT_EQ(marks, seen.marks) << id;
            EXPECT_EQ(python.at(id).param_names, seen.param_names) << id;
            ++compared;
        }
    }
    // A project whose files are all imported has nothing static to compare.
    if (static_files > 0) {
        // Guards against a pass in which static files were found but not a single test was
        // compared.
        EXPECT_GT(compared, 0u) << p.root;
    }
}

TEST(Collection, PrescanAgreesWithPythonCollection) {
    Project p = make_project(kBasic);
    bridge::FixtureSession session = open_session(p);
    ModuleCache cache;
    discovery::PrescanCache prescans;
    CollectionOutput out = collect_items(p.files, p.config, session, cache, prescans);
    ASSERT_EQ(texts(out.errors), std::vector<std::string>{});
    // Settled before the cross-check, which skips files without items and would have little to say
    // about an empty collection.
    ASSERT_EQ(out.items.size(), 8u);
    cross_check(p, out);
}

// Runs the same cross-check over whole sample projects, each copied to a fresh directory.
TEST(Collection, PrescanAgreesWithPythonOnTheSampleProjects) {
    const fs::path samples = fs::path(VORNALE_TEST_DATA) / ".." / ".." / "py" / "projects";
    std::size_t projects = 0;
    for (const auto& entry : fs::directory_iterator(samples)) {
        if (!entry.is_directory()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        Project p;
        p.root = fresh_dir();
        // Python may write its bytecode cache beside the sources it imports, so the copy keeps the
        // samples unchanged. It also gives each project its own root, by which its modules are
        // forgotten afterwards.
        fs::copy(entry.path(), p.root, fs::copy_options::recursive);
        p.config.rootdir = p.root.string();
        p.config.paths.paths = {p.root.string()};
        auto found = discovery::collector::collect_files_in(p.config.paths.paths, p.config);
        ASSERT_TRUE(found);
        p.files = found->test_files;
        p.conftests = found->conftests;
        auto start = bridge::FixtureSession::create(p.conftests, p.config.rootdir);
        if (!start) continue;  // a sample about conftest failures
        ASSERT_TRUE(start->session.init_async_backend("asyncio"));
        // The caches serve a single collection here, so this setup does without the wait for the
        // clock that make_project has.
        ModuleCache cache;
        discovery::PrescanCache prescans;
        CollectionOutput out = collect_items(p.files, p.config, start->session, cache, prescans);
        // A sample that yields no items cannot be compared and is not counted.
        if (out.items.empty()) continue;
        cross_check(p, out);
        ++projects;
    }
    // At least six samples must have given items, so the test cannot pass merely because the
    // others were skipped.
    EXPECT_GT(projects, 5u);
}

// The answer depends on the file alone: a symbol or member entry matches its whole file, whichever
// name it asks for.
TEST(Collection, FileCouldMatchScopeEntries) {
    namespace se = config::scope_entry;
    std::vector<config::ScopeEntry> entries{se::Directory{"docs/"}, se::Symbol{"pkg/mod.py", "f"}};
    EXPECT_TRUE(file_could_match("pkg/mod.py", entries));
    EXPECT_FALSE(file_could_match("pkg/other.py", entries));
    EXPECT_TRUE(file_could_match("docs/x.py", entries));
    // The trailing slash of "docs/" belongs to the comparison, so a directory whose name merely
    // begins with docs does not match.
    EXPECT_FALSE(file_could_match("docsx/x.py", entries));
    EXPECT_TRUE(file_could_match("a/b.py", {se::Member{"a/b.py", "K", "m"}}));
    EXPECT_TRUE(file_could_match("a/b.py", {se::File{"a/b.py"}}));
    // An empty list of entries matches no file; it does not mean that everything is in scope.
    EXPECT_FALSE(file_could_match("a/b.py", {}));
}

}  // namespace
}  // namespace vornale::collect
