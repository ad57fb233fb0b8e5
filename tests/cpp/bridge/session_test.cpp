#include "bridge/session.hpp"

#include <gtest/gtest.h>

#include "py_helpers.hpp"

namespace vornale::bridge {
namespace {

using testing_py::eval;
using testing_py::FakeModule;
using testing_py::run;
using testing_py::text_of;

// The fake answers with whatever its constructor was given, unconverted, so a test can pass a
// wrongly shaped value straight to the bridge. `end_package` and `process_lifetime_fixture_names`
// raise on purpose, to exercise the failure paths. `records` holds just the argument of the latest
// call, since each call overwrites it, while `calls` accumulates in order.
constexpr const char* kSession = R"(
class Diag:
    def __init__(self, severity, context, message, file='', lineno=0):
        self.severity, self.context, self.message, self.file, self.lineno = severity, context, message, file, lineno

class BadClear(list):
    def clear(self): raise RuntimeError('no clear')

class Registry:
    def __init__(self, answer): self.answer = answer
    def module_source_declarations(self, path):
        self.asked = path
        return self.answer

class Session:
    def __init__(self, names=('a', 'b'), groups=(('a',),), diags=(), decls=(), missing=(), unused=()):
        self.names, self.groups = names, groups
        self.diagnostics = list(diags)
        self.registry = Registry(decls)
        self.missing, self.unused = missing, unused
        self.calls = []
        self._plugin_registry = 'REG'
    def end_module(self, path): self.calls.append(('end_module', path))
    def end_package(self, d): raise RuntimeError('teardown ' + d)
    def end_task(self): self.calls.append(('end_task',))
    def end_process(self): self.calls.append(('end_process',))
    def shared_fixture_names(self): return self.names
    def shared_fixture_groups(self): return self.groups
    def process_lifetime_fixture_names(self): raise RuntimeError('x')
    def plugin_anchor_dirs(self): return ['/p']
    def validate_fixture_names(self, records):
        self.records = records
        return self.missing
    def registered_fixture_names(self): return ['db', 'tmp_dir']
    def find_unused_fixtures(self, records):
        self.records = records
        return self.unused
)";

// For sessions whose Python object is not looked at afterwards. A test that inspects the object
// later binds it to a name in `scope` first and wraps that name.
FixtureSession make(PyObject* scope, const std::string& expr) { return FixtureSession(eval(expr, scope)); }

TEST(BridgeSession, CreateReadsTheThreeTupleAnswer) {
    struct Case {
        const char* answer;
        const char* error;  // nullptr: success
    };
    // The outer answer must be a real tuple: a list of three items is refused. The second item may
    // be a list or a tuple but not a str, which Python would otherwise iterate letter by letter.
    // The third may be None or a dict without changing the outcome.
    for (const Case& c : std::vector<Case>{
             {"(object(), [], None)", nullptr},
             {"(object(), (), {'any': 'thing'})", nullptr},
             {"(object(), [])", "ValueError: expected a tuple of 3 items, got 2"},
             {"[object(), [], None]", "TypeError: expected tuple, got list"},
             {"(object(), 'bare_assert', None)", "TypeError: expected a sequence of items, got a single str"},
         }) {
        // Built anew in each round, so `seen` starts empty and `seen[0]` below is this round's
        // call. The case's answer is pasted in as the expression after `return`.
        FakeModule loader("vornale._bridge.conftest_loader",
                          std::string("seen = []\n"
                                      "def create_session(paths, *, rootdir):\n"
                                      "    seen.append((paths, rootdir))\n"
                                      "    return ") + c.answer + "\n");
        auto start = FixtureSession::create({"/r/conftest.py", "/r/t/conftest.py"}, "/r");
        if (c.error) {
            ASSERT_FALSE(start) << c.answer;
            EXPECT_EQ(text_of(start.error()), c.error);
        } else {
            ASSERT_TRUE(start) << text_of(start.error());
            EXPECT_TRUE(start->session);
            EXPECT_TRUE(start->violations.empty());
        }
        // Checked for the failing answers too, as the call has been made before its answer is
        // judged. The paths must arrive as a list of str, and `rootdir` by keyword: the `*` in the
        // signature makes Python reject it as a positional argument.
        py::Ref seen = eval("__import__('sys').modules['vornale._bridge.conftest_loader'].seen[0]");
        EXPECT_EQ(py::repr(seen.get()), "(['/r/conftest.py', '/r/t/conftest.py'], '/r')");
    }
    FakeModule raising("vornale._bridge.conftest_loader", "def create_session(paths, *, rootdir): raise RuntimeError('boom')\n");
    auto failed = FixtureSession::create({}, "/r");
    ASSERT_FALSE(failed);
    EXPECT_EQ(text_of(failed.error()), "RuntimeError: boom");
}

TEST(BridgeSession, TeardownsQueriesAndDeclarations) {
    py::Ref ns = run(kSession);
    PyObject* scope = ns.get();
    // Bound to `s` in the namespace so that `s.calls` can be read from Python after the C++ calls.
    PyDict_SetItemString(scope, "s", eval("Session(decls=[('conn', 'process', 3), ('db', 'package', 7)])", scope).get());
    FixtureSession s(eval("s", scope));
    EXPECT_TRUE(s.end_module("/m.py"));
    // A raising teardown comes back as an error value carrying the exception's type and message,
    // and the session stays usable for the teardowns that follow.
    auto pkg = s.end_package("/pkg");
    ASSERT_FALSE(pkg);
    EXPECT_EQ(text_of(pkg.error()), "RuntimeError: teardown /pkg");
    EXPECT_TRUE(s.end_task());
    EXPECT_TRUE(s.end_process());
    // `end_package` is absent because the fake raises without recording anything.
    EXPECT_EQ(py::repr(eval("s.calls", scope).get()), "[('end_module', '/m.py'), ('end_task',), ('end_process',)]");
    EXPECT_EQ(s.shared_fixture_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.shared_fixture_groups(), (std::vector<std::vector<std::string>>{{"a"}}));
    // This query has no error to return: the exception becomes an empty list. The Python error
    // must also be cleared, or it would still be pending when the next Python call is made.
    EXPECT_TRUE(s.process_lifetime_fixture_names().empty());
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(s.plugin_anchor_dirs(), (std::vector<std::string>{"/p"}));
    auto decls = s.module_source_declarations("/t/__fixtures__.py");
    ASSERT_TRUE(decls);
    EXPECT_EQ(*decls, (std::vector<Declaration>{{"conn", "process", 3}, {"db", "package", 7}}));

    // A name query answered with a str, and declarations with a negative line, fail their own way.
    FixtureSession odd = make(scope, "Session(names='ab', decls=[('x', 'module', -1)])");
    // Iterating 'ab' would give "a" and "b", which looks like a valid answer; the empty result
    // shows that the str was refused as a whole.
    EXPECT_TRUE(odd.shared_fixture_names().empty());
    auto bad = odd.module_source_declarations("/f.py");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().path(), nullptr);  // a plain message, not a per-file error
    // Just the type is compared, because the rest of the message is Python's own wording.
    EXPECT_TRUE(bad.error().text().starts_with("OverflowError: ")) << bad.error().text();
}

TEST(BridgeSession, ValidationRecordsAndAnswers) {
    py::Ref ns = run(kSession);
    PyObject* scope = ns.get();
    auto item = std::make_shared<TestItem>();
    item->node_id = NodeId("t.py::test_a");
    // The first of each pair becomes an entry of `fixture_names`, and the pairs themselves are
    // sent along as `fixture_deps`, even where the second is empty. For `fixref_deps` the first
    // alone is sent, so "p" does not appear in the record.
    item->fixture_deps = {{"dbb", "dbb"}, {"auto", ""}};
    item->fixref_deps = {{"ref", "p"}};
    auto empty = std::make_shared<TestItem>();
    empty->node_id = NodeId("t.py::test_b");
    std::vector<TestItemPtr> items{item, empty};

    // The trailing space makes this id differ from the one sent, so trimming or matching it to a
    // known test would show in the result.
    PyDict_SetItemString(scope, "s", eval("Session(missing=[('t.py::test_a ', 'dbb')])", scope).get());
    FixtureSession s(eval("s", scope));
    auto missing = validate_fixture_names(s, items);
    ASSERT_TRUE(missing);
    ASSERT_EQ(missing->size(), 1u);
    EXPECT_EQ((*missing)[0].first.view(), "t.py::test_a ");  // kept exactly as answered
    EXPECT_EQ((*missing)[0].second, "dbb");
    // test_b requests nothing, so it has nothing to validate and is not sent.
    EXPECT_EQ(py::repr(eval("s.records", scope).get()),
              "[{'node_id': 't.py::test_a', 'fixture_names': ['dbb', 'auto'], 'fixref_names': ['ref'], "
              "'fixture_deps': [('dbb', 'dbb'), ('auto', '')]}]");

    // The pairs inside the answer must be tuples; one list among them fails the whole query
    // instead of being skipped.
    FixtureSession lists = make(scope, "Session(missing=[['t.py::test_a', 'dbb']])");
    auto as_lists = validate_fixture_names(lists, items);
    ASSERT_FALSE(as_lists);
    EXPECT_EQ(as_lists.error().text(), "TypeError: expected tuple, got list");

    auto names = registered_fixture_names(s);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"db", "tmp_dir"}));

    PyDict_SetItemString(scope, "u", eval("Session(unused=[('/h/__fixtures__.py::conn', 'conn')])", scope).get());
    FixtureSession u(eval("u", scope));
    // With no items the Python method is still called, with an empty list: `u.records` exists only
    // once it has run.
    auto unused = find_unused_fixtures(u, {});
    ASSERT_TRUE(unused);
    // The pair fills the first and last fields in order; the kind is added on the C++ side.
    EXPECT_EQ(*unused, (std::vector<RawViolation>{{"/h/__fixtures__.py::conn", ViolationKind::UnusedFixture, "conn"}}));
    EXPECT_EQ(py::repr(eval("u.records", scope).get()), "[]");
}

TEST(BridgeSession, ValidationSendsOneRecordPerRowAndSharesEqualLists) {
    py::Ref ns = run(kSession);
    PyObject* scope = ns.get();
    auto item = [](const char* id, std::vector<DepPair> fixtures, std::vector<DepPair> fixrefs) {
        auto made = std::make_shared<TestItem>();
        made->node_id = NodeId(id);
        made->fixture_deps = std::move(fixtures);
        made->fixref_deps = std::move(fixrefs);
        return TestItemPtr(made);
    };
    // b asks as a did, right after it (a test asking for nothing in between changes nothing); e does too,
    // but not right after; f asks alike from another module, g from no module at all.
    std::vector<TestItemPtr> items{item("t.py::a", {{"db", "db"}}, {}), item("t.py::n", {}, {}),
                                   item("t.py::b", {{"db", "db"}}, {}), item("t.py::c", {{"db", "x"}}, {{"r", "p"}}),
                                   item("t.py::d", {{"db", "x"}}, {}), item("t.py::e", {{"db", "db"}}, {}),
                                   item("u.py::f", {{"db", "db"}}, {}), item("g", {{"db", "db"}}, {}),
                                   item("h", {{"db", "db"}}, {})};
    PyDict_SetItemString(scope, "s", eval("Session(missing=[])", scope).get());
    FixtureSession s(eval("s", scope));
    ASSERT_TRUE(validate_fixture_names(s, items));
    // Nine items give seven records: `n` asks for nothing, and `b` is covered by the record of
    // `a`.
    EXPECT_EQ(py::repr(eval("[(r['node_id'], r['fixture_names'], r['fixref_names'], r['fixture_deps']) "
                            "for r in s.records]", scope).get()),
              "[('t.py::a', ['db'], [], [('db', 'db')]), ('t.py::c', ['db'], ['r'], [('db', 'x')]), "
              "('t.py::d', ['db'], [], [('db', 'x')]), ('t.py::e', ['db'], [], [('db', 'db')]), "
              "('u.py::f', ['db'], [], [('db', 'db')]), ('g', ['db'], [], [('db', 'db')]), "
              "('h', ['db'], [], [('db', 'db')])]");
    // Records 1 and 2 are `c` and `d`. Their fixrefs differ, so they stay separate records, yet
    // the equal lists are one Python object, compared here with `is`. Python code that changed
    // such a list in one record would change it in the other.
    EXPECT_EQ(py::repr(eval("[s.records[1][k] is s.records[2][k] for k in ('fixture_names', 'fixture_deps')]",
                            scope).get()),
              "[True, True]");

    // A row's first test answers for the whole row, in the items' order.
    FixtureSession rows = make(scope, "Session(missing=[('t.py::a', 'db'), ('t.py::a', 'more'), ('t.py::e', 'db')])");
    auto missing = validate_fixture_names(rows, items);
    ASSERT_TRUE(missing);
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& [node_id, name] : *missing) texts.emplace_back(node_id.str(), name);
    EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{"t.py::a", "db"},
                                                                      {"t.py::a", "more"},
                                                                      {"t.py::b", "db"},
                                                                      {"t.py::b", "more"},
                                                                      {"t.py::e", "db"}}));

    // An answer that names a test otherwise than it was sent: every test is asked about, and the answer kept.
    PyDict_SetItemString(scope, "o", eval("Session(missing=[('t.py::b', 'db')])", scope).get());
    // `b` was folded into the row of `a`, so its id was not among those sent the first time.
    FixtureSession odd(eval("o", scope));
    auto asked_again = validate_fixture_names(odd, items);
    ASSERT_TRUE(asked_again);
    ASSERT_EQ(asked_again->size(), 1u);
    EXPECT_EQ((*asked_again)[0].first.view(), "t.py::b");
    // `records` now shows the second call: nine items less `n`, with `b` in a record of its own.
    EXPECT_EQ(py::repr(eval("len(o.records)", scope).get()), "8");
}

TEST(BridgeSession, DrainIsAllOrNothing) {
    py::Ref ns = run(kSession);
    PyObject* scope = ns.get();
    // Each call rebinds `s` to a new session. `expect_left` is the length of the Python list
    // afterwards, which tells a completed drain (0) from one that took nothing.
    auto drain = [&](const char* expr, std::size_t expect_entries, std::size_t expect_left) {
        PyDict_SetItemString(scope, "s", eval(expr, scope).get());
        FixtureSession s(eval("s", scope));
        auto entries = drain_session_diagnostics(s);
        EXPECT_EQ(entries.size(), expect_entries) << expr;
        EXPECT_EQ(PyObject_Length(eval("s.diagnostics", scope).get()), static_cast<Py_ssize_t>(expect_left)) << expr;
        EXPECT_FALSE(PyErr_Occurred());
        return entries;
    };
    auto two = drain("Session(diags=[Diag('error', 'fixture teardown', 'm1', '/f.py', 4), Diag('other', 'c', 'm2')])",
                     2, 0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].severity, Severity::Error);
    EXPECT_EQ(two[0].file, "/f.py");
    EXPECT_EQ(two[0].line, 4u);
    EXPECT_EQ(two[1].severity, Severity::Notice);
    EXPECT_FALSE(two[1].file);
    EXPECT_FALSE(two[1].line);
    drain("Session()", 0, 0);
    // The first entry is well formed but is not returned, because the second has a negative line:
    // no entries come out and both stay in the list.
    drain("Session(diags=[Diag('warning', 'c', 'm'), Diag('warning', 'c', 'm', lineno=-1)])", 0, 2);
    drain("Session(diags=[Diag('warning', 'c', 'm'), object()])", 0, 2);
    PyDict_SetItemString(scope, "s", eval("Session()", scope).get());
    // Assigned after construction, since the constructor copies its diagnostics into a plain list,
    // whose `clear` would work.
    PyRun_String("s.diagnostics = BadClear([Diag('warning', 'c', 'm')])", Py_file_input, scope, scope);
    FixtureSession bad_clear(eval("s", scope));
    // The entry itself can be read, but it stays in the list when `clear` raises; handing it out
    // as well would let a later drain deliver it twice.
    EXPECT_TRUE(drain_session_diagnostics(bad_clear).empty());
}

TEST(BridgeSession, AsyncBackendIsResolvedWithNameThenRegistry) {
    FakeModule backend("vornale._bridge._async_backend",
                       "def resolve_backend(name, registry):\n"
                       "    if name != 'asyncio': raise ValueError(f\"unknown async backend '{name}'\")\n"
                       "    return (name, registry)\n");
    py::Ref ns = run(kSession);
    PyObject* scope = ns.get();
    PyDict_SetItemString(scope, "s", eval("Session()", scope).get());
    FixtureSession s(eval("s", scope));
    ASSERT_TRUE(s.init_async_backend("asyncio"));
    // The fake returns its arguments as a tuple, so this shows their order, that the registry is
    // the session's `_plugin_registry`, and that the result is stored on the Python session as
    // `async_backend`.
    EXPECT_EQ(py::repr(eval("s.async_backend", scope).get()), "('asyncio', 'REG')");
    auto bad = s.init_async_backend("trio");
    ASSERT_FALSE(bad);
    EXPECT_EQ(text_of(bad.error()), "ValueError: unknown async backend 'trio'");
}

}  // namespace
}  // namespace vornale::bridge
