// The query command's Python-side data, against stand-ins for the query bridge module.
#include <Python.h>

#include <gtest/gtest.h>

#include <string>

#include "../query/scratch.hpp"
#include "bridge/query_data.hpp"
#include "config/config.hpp"
#include "py_helpers.hpp"
#include "query/format.hpp"
#include "query/mod.hpp"

using namespace vornale;
using querycmd_test::Scratch;
using testing_py::eval;
using testing_py::FakeModule;
using testing_py::run;
using testing_py::text_of;

namespace {

// Turns a success into a text as well, so a query that should have failed shows up as a plain
// mismatch; reading the error of a result that holds a value is not allowed.
std::string error_of(const std::expected<std::string, std::string>& r) { return r ? "<ok>" : r.error(); }

// Plain strings stand for the two registries, so the recorded calls show which one was passed to
// which function.
constexpr const char* kSession = R"(
class Session:
    _registry = 'REGISTRY'
    _plugin_registry = 'PLUGINS'
session = Session()
)";

}  // namespace

// Checks the conversion from Python records to entries: a sequence of dicts whose keys and values
// are strings. One wrong element fails the whole conversion.
TEST(QueryPython, RecordShapes) {
    struct Case {
        const char* value;
        const char* error;  // empty: converts
    };
    // A list and a tuple both pass. A string is a sequence in Python too, but is refused by a
    // message of its own, because its characters would otherwise be taken for records. A key is
    // checked like a value: 1 as either gives the same error.
    const Case cases[] = {
        {"[{'name': 'a', 'x': ''}, {}]", ""},
        {"({'name': 'a'},)", ""},
        {"'abc'", "TypeError: expected a sequence of items, got a single str"},
        {"[{'name': 1}]", "TypeError: expected str, got int"},
        {"[{1: 'a'}]", "TypeError: expected str, got int"},
        {"[['name', 'a']]", "TypeError: expected dict, got list"},
        {"None", "TypeError: expected a sequence, got NoneType"},
    };
    for (const auto& c : cases) {
        py::Ref value = eval(c.value);
        auto got = bridge::query_data::records(value.get());
        if (*c.error == '\0') {
            EXPECT_TRUE(got.has_value()) << c.value;
        } else {
            ASSERT_FALSE(got.has_value()) << c.value;
            EXPECT_EQ(text_of(got.error()), c.error) << c.value;
        }
    }
    // Nothing is dropped on the way: the empty value stays a member and the empty dict becomes an
    // entry without members.
    auto two = bridge::query_data::records(eval("[{'name': 'a', 'x': ''}, {}]").get());
    EXPECT_EQ(query::format_jsonl(*two), "{\"name\":\"a\",\"x\":\"\"}\n{}\n");
}

TEST(QueryPython, CollectEntriesCallsTheBridgeWithTheRightArguments) {
    Scratch dir;
    std::string a = dir.write("test_a.py", "def test_x():\n    pass\n\ndef test_y():\n    pass\n\ndef test_z():\n    pass\n");
    // The records for the tests cover the joining rules: an id with parameters, a second record
    // for the same test, one without names, one without an id, and one with empty names.
    FakeModule bridge("vornale._bridge.query_bridge", R"(
calls = []
def register_test_modules(paths, session):
    calls.append(('register', paths, type(session).__name__))
def fixture_entries(registry):
    calls.append(('fixtures', registry))
    return [{'name': 'db', 'shared': 'true'}, {'name': 'tmp', 'shared': 'false'}]
def plugin_entries(registry):
    calls.append(('plugins', registry))
    return [{'name': 'p', 'protocol': 'reporter'}]
def test_fixture_deps(paths, session):
    calls.append(('deps', paths, type(session).__name__))
    p = paths[0]
    return [{'test_node_id': p + '::test_x[1]', 'fixture_names': 'db,tmp'},
            {'test_node_id': p + '::test_x', 'fixture_names': 'ignored'},
            {'test_node_id': p + '::test_y'},
            {'fixture_names': 'orphan'},
            {'test_node_id': p + '::test_z', 'fixture_names': ''}]
)");
    py::Ref scope = run(kSession);
    // The pointer from PyDict_GetItemString is borrowed; `scope` holds the session alive while the
    // queries run.
    const auto reads = bridge::query_data::session_reads(PyDict_GetItemString(scope.get(), "session"));
    const query::SessionReads* session = &reads;
    config::Config config;

    auto fixtures = query::collect_entries(query::ResourceKind::Fixtures, {a}, session, config);
    ASSERT_TRUE(fixtures.has_value());
    EXPECT_EQ(query::format_tab(*fixtures, {"name", "shared"}), "db\ttrue\ntmp\tfalse\n");
    auto plugins = query::collect_entries(query::ResourceKind::Plugins, {a}, session, config);
    EXPECT_EQ(query::format_tab(*plugins, {"name", "protocol"}), "p\treporter\n");
    auto tests = query::collect_entries(query::ResourceKind::Tests, {a}, session, config);
    ASSERT_TRUE(tests.has_value());
    // "::test_x[1]" loses its parameters and matches test_x. The first record for a test wins, so
    // "ignored" does not appear, and the record without an id is skipped. In this output test_y
    // and test_z look alike; the next two checks tell them apart.
    EXPECT_EQ(query::format_tab(*tests, {"name", "uses"}),
              a + "::test_x\tdb,tmp\n" + a + "::test_y\t\n" + a + "::test_z\t\n");
    EXPECT_NE((*tests)[2].get("uses"), nullptr);  // present though empty
    EXPECT_EQ((*tests)[1].get("uses"), nullptr);  // its record lacked the names
    // The order shows who needs what: the fixture query registers the test modules before it reads
    // the registry, the plugin query reads its registry without that, and the test query passes
    // the paths and the session to test_fixture_deps.
    EXPECT_EQ(py::display(eval("__import__('sys').modules['vornale._bridge.query_bridge'].calls").get()),
              "[('register', ['" + a + "'], 'Session'), ('fixtures', 'REGISTRY'), ('plugins', 'PLUGINS'), ('deps', ['" +
                  a + "'], 'Session')]");

    // Without a session: no Python at all, no "uses".
    auto plain = query::collect_entries(query::ResourceKind::Tests, {a}, nullptr, config);
    EXPECT_EQ((*plain)[0].get("uses"), nullptr);
    // Fixtures come from the session alone, so without one the list is empty and not an error.
    EXPECT_TRUE(query::collect_entries(query::ResourceKind::Fixtures, {a}, nullptr, config)->empty());
}

TEST(QueryPython, AListingImportsOnlyTheFilesItsPreScanCannotProve) {
    Scratch dir;
    // The marker is used through the alias `vor`, which the scan of the source has to follow to
    // report "slow".
    std::string proven = dir.write("test_a.py", "import vornale as vor\n\n@vor.mark.slow\ndef test_a():\n    pass\n");
    // The call receives the module's globals and can add tests while the file is imported, so the
    // source alone does not prove which tests it has.
    std::string made = dir.write("test_b.py", "import helper\n\nhelper.make(globals())\n\ndef test_b():\n    pass\n");
    // The fake answers for test_b.py with `test_made`, a name that is not in the source, so its
    // presence in a listing proves that the record came from the bridge.
    FakeModule bridge("vornale._bridge.query_bridge", R"(
calls = []
def test_fixture_deps(paths, session):
    calls.append(list(paths))
    return [{'test_node_id': p + '::test_made', 'fixture_names': 'db', 'source': p, 'mark': 'slow,db',
             'async': 'true'} for p in paths if p.endswith('test_b.py')]
)");
    py::Ref scope = run(kSession);
    auto reads = bridge::query_data::session_reads(PyDict_GetItemString(scope.get(), "session"));
    // With this off, only the files the scan cannot prove are passed to the bridge.
    reads.imports_every_file = false;
    config::Config config;
    config.rootdir = dir.path("root");
    // The answer depends on the resource as well as the files: the fixture query says no even for
    // the unproven file, and for marks one unproven file among the paths is enough.
    EXPECT_FALSE(query::lists_unproven_files(query::ResourceKind::Tests, {proven}, config));
    EXPECT_FALSE(query::lists_unproven_files(query::ResourceKind::Fixtures, {made}, config));
    EXPECT_TRUE(query::lists_unproven_files(query::ResourceKind::Marks, {proven, made}, config));

    auto tests = query::collect_entries(query::ResourceKind::Tests, {proven, made}, &reads, config);
    // For the unproven file the records replace the scan: `test_made` is listed and the `test_b`
    // of the source is not.
    ASSERT_TRUE(tests.has_value());
    // The proven file keeps its listing from the pre-scan; no test gets "uses" the query did not ask for.
    EXPECT_EQ(query::format_tab(*tests, {"name", "mark", "async"}),
              proven + "::test_a\tslow\tfalse\n" + made + "::test_made\tslow,db\ttrue\n");
    for (const auto& entry : *tests) EXPECT_EQ(entry.get("uses"), nullptr);
    auto marks = query::collect_entries(query::ResourceKind::Marks, {proven, made}, &reads, config);
    ASSERT_TRUE(marks.has_value());
    // The text "slow,db" is split into two marks. Marks come sorted by name, and "slow" joins the
    // scanned file and the imported one.
    EXPECT_EQ(query::format_tab(*marks, {"name", "used_in"}), "db\t" + made + "\nslow\t" + proven + "," + made + "\n");
    // Nothing to import: the bridge is not called.
    ASSERT_TRUE(query::collect_entries(query::ResourceKind::Tests, {proven}, &reads, config).has_value());
    // Two calls for three queries, one for the tests and one for the marks, and neither contains
    // the proven file.
    EXPECT_EQ(py::display(eval("__import__('sys').modules['vornale._bridge.query_bridge'].calls").get()),
              "[['" + made + "'], ['" + made + "']]");
}

TEST(QueryPython, FailuresBecomeTheErrorText) {
    // Each function fails in its own way: two raise, one under a condition, and two return values
    // of the wrong shape. Both kinds must reach the user as the type and message of a Python
    // exception.
    FakeModule bridge("vornale._bridge.query_bridge", R"(
def register_test_modules(paths, session):
    if paths:
        raise RuntimeError('cannot register ' + paths[0])
def fixture_entries(registry):
    return [{'name': 3}]
def plugin_entries(registry):
    raise ValueError('broken plugins')
def test_fixture_deps(paths, session):
    return 'not a list'
)");
    py::Ref scope = run(kSession);
    const auto reads = bridge::query_data::session_reads(PyDict_GetItemString(scope.get(), "session"));
    const query::SessionReads* session = &reads;
    config::Config config;
    config::cli::QueryArgs args;
    args.resource = "fixtures";
    // With no paths the registration passes, so the error is the conversion of the record whose
    // name is 3.
    EXPECT_EQ(error_of(query::run_query(args, {}, session, config, false, false)), "TypeError: expected str, got int");
    // With a path the registration raises first and the bad record is not reached.
    EXPECT_EQ(error_of(query::run_query(args, {"t.py"}, session, config, false, false)),
              "RuntimeError: cannot register t.py");
    args.resource = "plugins";
    EXPECT_EQ(error_of(query::run_query(args, {}, session, config, false, false)), "ValueError: broken plugins");
    args.resource = "tests";
    // The string is refused as a whole, by the same rule as in the conversion test above.
    EXPECT_EQ(error_of(query::run_query(args, {}, session, config, false, false)),
              "TypeError: expected a sequence of items, got a single str");
    py::Ref no_registry = run("class S: pass\ns = S()");
    args.resource = "fixtures";
    // Building the reads does not fail on a session without a registry; the missing attribute is
    // reported when the query runs.
    const auto no_registry_reads = bridge::query_data::session_reads(PyDict_GetItemString(no_registry.get(), "s"));
    EXPECT_EQ(error_of(query::run_query(args, {}, &no_registry_reads, config, false, false)),
              "AttributeError: 'S' object has no attribute '_registry'");
}

TEST(QueryPython, FixtureTreeKeywords) {
    // Returns the registry and the keywords as text, so one comparison covers their names, order
    // and Python types.
    FakeModule lister("vornale._bridge.fixture_lister", R"(
def tree_fixtures_from_registry(registry, **kwargs):
    if registry == 'BAD':
        return 5
    return registry + ' ' + repr(list(kwargs.items()))
)");
    py::Ref scope = run(kSession + std::string("\nclass Bad:\n    _registry = 'BAD'\nbad = Bad()\n"));
    // A missing pattern is still passed, as None, and the flag arrives as a Python bool.
    auto tree = bridge::query_data::tree_fixtures(PyDict_GetItemString(scope.get(), "session"), 2, std::nullopt, true);
    EXPECT_EQ(tree.value_or(""), "REGISTRY [('verbosity', 2), ('pattern', None), ('use_color', True)]");
    auto with_pattern = bridge::query_data::tree_fixtures(PyDict_GetItemString(scope.get(), "session"), 0, "d*", false);
    EXPECT_EQ(with_pattern.value_or(""), "REGISTRY [('verbosity', 0), ('pattern', 'd*'), ('use_color', False)]");
    // The call itself succeeds here; it is the result, 5 in place of a text, that becomes the
    // error.
    auto bad = bridge::query_data::tree_fixtures(PyDict_GetItemString(scope.get(), "bad"), 0, std::nullopt, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(text_of(bad.error()), "TypeError: expected str, got int");
}
