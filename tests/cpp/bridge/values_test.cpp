/*
 * Runs small Python snippets in the embedded interpreter, hands the resulting objects to the C++
 * converters and compares the value, or the error's display text, with a table. The same pattern
 * then covers violation records, collected items, the sorting of import exceptions into collection
 * errors, and lookups in sys.modules. The tests share one interpreter, so a failed conversion must
 * leave no pending Python exception, and an entry added to sys.modules is taken out again. Objects
 * looked up in a snippet's namespace are borrowed from it, which is why each namespace is held in
 * a local for the whole test.
 */
#include "core/py/values.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/importer.hpp"
#include "py_helpers.hpp"

namespace vornale::bridge {
namespace {

using testing_py::cause_text;
using testing_py::eval;
using testing_py::run;
using testing_py::text_of;

TEST(BridgeValues, ConversionErrorsHaveTheirTypesAndTexts) {
    struct Case {
        const char* expr;
        std::function<std::optional<py::Error>(PyObject*)> convert;
        // Null means that only the type is checked, which must then be OverflowError.
        const char* expected;  // display text of the error
    };
    // The converters return results of different value types; keeping just the error lets all of
    // them fit one std::function signature. The result is taken by value, so its error can be
    // moved out.
    auto err = [](auto r) -> std::optional<py::Error> {
        if (r) return std::nullopt;
        return std::move(r.error());
    };
    // A str is itself a Python sequence, so without the refusal 'abc' would read as the three
    // items a, b and c. The numeric cases sit just outside the ranges: 2**32 is one more than a
    // u32 holds, 2**64 one more than a u64 holds, and -1 is below both.
    std::vector<Case> cases = {
        {"'abc'", [&](PyObject* o) { return err(py::values::text_list(o)); }, "TypeError: expected a sequence of items, got a single str"},
        {"{'a': 1}", [&](PyObject* o) { return err(py::values::text_list(o)); },
         "TypeError: expected a sequence, got dict"},
        {"('a', 'b')", [&](PyObject* o) { return err(py::values::text_tuple<3>(o)); },
         "ValueError: expected a tuple of 3 items, got 2"},
        {"['a', 'b']", [&](PyObject* o) { return err(py::values::text_pair(o)); },
         "TypeError: expected tuple, got list"},
        {"b'x'", [&](PyObject* o) { return err(py::values::text(o)); },
         "TypeError: expected str, got bytes"},
        {"1", [&](PyObject* o) { return err(py::values::boolean(o)); },
         "TypeError: expected bool, got int"},
        {"-1", [&](PyObject* o) { return err(py::values::u64(o)); }, nullptr},
        {"2**64", [&](PyObject* o) { return err(py::values::u64(o)); }, nullptr},
        {"2**32", [&](PyObject* o) { return err(py::values::u32(o)); }, nullptr},
        {"-1", [&](PyObject* o) { return err(py::values::u32(o)); }, nullptr},
        {"1.0", [&](PyObject* o) { return err(py::values::u32(o)); }, "TypeError: expected int, got float"},
    };
    for (const auto& c : cases) {
        // The converter gets a bare pointer, so this reference has to keep the object alive during
        // the call.
        py::Ref value = eval(c.expr);
        auto e = c.convert(value.get());
        ASSERT_TRUE(e.has_value()) << c.expr;
        // The exception must have moved from the interpreter into the returned error. If it stayed
        // set, a later and unrelated Python call could appear to fail.
        EXPECT_FALSE(PyErr_Occurred()) << c.expr;
        if (c.expected) {
            EXPECT_EQ(text_of(*e), c.expected) << c.expr;
        } else {
            EXPECT_TRUE(e->is_instance_of(PyExc_OverflowError)) << c.expr << ": " << text_of(*e);
        }
    }
}

TEST(BridgeValues, AcceptedForms) {
    // The temporary reference lives to the end of this statement, long enough for the conversion;
    // the result is compared after it has gone.
    auto tuple_list = py::values::text_list(eval("('a', 'b')").get());
    ASSERT_TRUE(tuple_list);
    EXPECT_EQ(*tuple_list, (std::vector<std::string>{"a", "b"}));
    // An instance of a str subclass is accepted, so the type check is not an exact one.
    auto sub = py::values::text(eval("type('S', (str,), {})('x')").get());
    ASSERT_TRUE(sub);
    EXPECT_EQ(*sub, "x");
    // 2**64 - 1 is the largest u64; the next integer is the overflow case of the test above.
    auto big = py::values::u64(eval("2**64 - 1").get());
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, 18446744073709551615ull);
    // An object with __index__ counts as an integer, whereas the float 1.0 is refused above for
    // u32.
    auto indexed = py::values::u64(eval("type('I', (), {'__index__': lambda self: 7})()").get());
    ASSERT_TRUE(indexed);
    EXPECT_EQ(*indexed, 7u);
    auto top = py::values::u32(eval("4294967295").get());
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, 4294967295u);
    // A numpy boolean scalar counts as a bool, judged by its module and type name.
    py::Ref ns = run(
        "class bool_:\n"
        "    __module__ = 'numpy'\n"
        "    def __bool__(self): return True\n"
        "bool_.__module__ = 'numpy'\n"
        "v = bool_()\n");
    // PyDict_GetItemString returns a borrowed pointer, valid here because ns still holds the
    // dictionary. The class only carries numpy's module name, so numpy need not be installed.
    auto numpy_bool = py::values::boolean(PyDict_GetItemString(ns.get(), "v"));
    ASSERT_TRUE(numpy_bool);
    EXPECT_TRUE(*numpy_bool);
    // Two layers are checked: the conversion succeeds, and the optional inside it is empty. None
    // is therefore not an error here.
    auto none = py::values::optional(eval("None").get(), py::values::text);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(BridgeValues, DisplayTextUsesQualifiedNameAndSurvivesBrokenStr) {
    py::Ref ns = run(
        "class Outer:\n"
        "    class Error(Exception):\n"
        "        pass\n"
        "class Bad(Exception):\n"
        "    def __str__(self): raise RuntimeError('no')\n"
        "nested = Outer.Error('boom')\n"
        "bad = Bad()\n");
    // The lookup lends its reference and gives null for an unknown name, so the names used here
    // must match those assigned in the snippet.
    py::Error nested{py::Ref::borrow(PyDict_GetItemString(ns.get(), "nested"))};
    EXPECT_EQ(py::values::display_text(nested), "Outer.Error: boom");
    py::Error bad{py::Ref::borrow(PyDict_GetItemString(ns.get(), "bad"))};
    // Bad.__str__ raises, so a placeholder takes the place of the message while the type name is
    // kept.
    EXPECT_EQ(py::values::display_text(bad), "Bad: <exception str() failed>");
    // The RuntimeError raised inside __str__ must be cleared as well, not only replaced in the
    // text.
    EXPECT_FALSE(PyErr_Occurred());
    auto plain = py::values::py_collect_err(nested);
    EXPECT_EQ(plain.text(), "Outer.Error: boom");
}

// The kind string is matched exactly: another case, a hyphen or an empty string gives Unknown and
// still a valid record. A kind of the wrong type or a missing attribute fails the whole record.
TEST(BridgeValues, ViolationRecords) {
    py::Ref ns = run(
        "class V:\n"
        "    def __init__(self, kind, detail=True):\n"
        "        self.node_id = 'a.py::t'\n"
        "        self.kind = kind\n"
        "        if detail: self.detail = 'd'\n");
    PyObject* scope = ns.get();
    struct Case {
        const char* expr;
        // Empty when reading the record must fail; the error below is then the expected start of
        // the text.
        std::optional<ViolationKind> kind;
        const char* error;
    };
    std::vector<Case> cases = {
        {"V('bare_assert')", ViolationKind::BareAssert, nullptr},
        {"V('unused_fixture')", ViolationKind::UnusedFixture, nullptr},
        {"V('Bare_Assert')", ViolationKind::Unknown, nullptr},
        {"V('bare-assert')", ViolationKind::Unknown, nullptr},
        {"V('')", ViolationKind::Unknown, nullptr},
        {"V(3)", std::nullopt, "TypeError: failed to extract field RawViolation.kind"},
        {"V('bare_assert', detail=False)", std::nullopt, "AttributeError"},
    };
    for (const auto& c : cases) {
        auto v = py::values::violation(eval(c.expr, scope).get());
        if (c.kind) {
            ASSERT_TRUE(v) << c.expr << ": " << text_of(v.error());
            EXPECT_EQ(v->kind, *c.kind) << c.expr;
            EXPECT_EQ(v->node_id, "a.py::t");
            EXPECT_EQ(v->detail, "d");
        } else {
            ASSERT_FALSE(v) << c.expr;
            // Only the start is compared, which leaves Python's own wording after "AttributeError"
            // open.
            EXPECT_TRUE(text_of(v.error()).starts_with(c.error)) << text_of(v.error());
        }
    }
    // The outer error names the field and the cause keeps the conversion error, so both the place
    // and the reason can be shown.
    auto bad_kind = py::values::violation(eval("V(3)", scope).get());
    ASSERT_FALSE(bad_kind);
    EXPECT_EQ(cause_text(bad_kind.error()), "TypeError: expected str, got int");
}

TEST(BridgeImporter, CollectedItemsConvertIntoTestItems) {
    py::Ref ns = run(
        "class Database: pass\n"
        "class Item:\n"
        "    def __init__(self, **kw):\n"
        "        d = dict(fn_name='test_x', lineno=3, markers=['skip', 'slow'], param_id=None,\n"
        "                 param_values=[], is_async=False, fixture_deps=[('db', 'db')], fixref_deps=(),\n"
        "                 arranged=[Database, 'db'])\n"
        "        d.update(kw)\n"
        "        self.__dict__.update(d)\n"
        "FIELDS = ('fn_name', 'lineno', 'markers', 'param_id', 'param_values', 'is_async', 'fixture_deps',\n"
        "          'fixref_deps', 'arranged')\n"
        "def Row(**kw):\n"
        "    item = Item(**kw)\n"
        "    return tuple(getattr(item, name) for name in FIELDS)\n");
    PyObject* scope = ns.get();
    // A record and a row (its fields by position) read alike.
    for (const char* maker : {"Item", "Row"}) {
        SCOPED_TRACE(maker);
        // Keyword arguments override the defaults in Item, so a call names just the field under
        // test: "lineno=None" becomes Item(lineno=None) or Row(lineno=None).
        auto make = [&](std::string args) { return eval(std::string(maker) + "(" + args + ")", scope); };
        auto plain = read_collected_item(make("").get(), "tests/test_a.py");
        ASSERT_TRUE(plain) << text_of(plain.error());
        // The node id is the path, "::" and the function name; a param_id follows in brackets, as
        // in m.py::test_x[1-2] below.
        EXPECT_EQ(plain->node_id.view(), "tests/test_a.py::test_x");
        EXPECT_TRUE(plain->markers.has(MarkerSet::kSkip));
        EXPECT_TRUE(plain->markers.contains("slow"));
        EXPECT_EQ(plain->fixture_deps, (std::vector<DepPair>{{"db", "db"}}));
        // A class in arranged becomes a Type entry under its name, a string a Name entry.
        EXPECT_EQ(plain->arranged, (std::vector<ArrangedEntry>{{ArrangedEntry::Kind::Type, "Database"},
                                                               {ArrangedEntry::Kind::Name, "db"}}));
        auto case_item = read_collected_item(make("param_id='1-2', param_values=[('x', '1'), ('y', '2')], is_async=True").get(),
                                             "m.py");
        ASSERT_TRUE(case_item) << text_of(case_item.error());
        EXPECT_EQ(case_item->node_id.view(), "m.py::test_x[1-2]");
        EXPECT_EQ(case_item->param_id, "1-2");
        EXPECT_EQ(case_item->param_values.size(), 2u);
        EXPECT_TRUE(case_item->is_async);

        struct Bad {
            const char* expr;
            const char* field;
        };
        // Each case spoils one field. The lone string 'skip' must not be read as four one-letter
        // markers, the inner list is not a tuple, and the integer 1 is not a bool.
        for (const Bad& bad : std::vector<Bad>{{"lineno=None", "lineno"},
                                               {"lineno=-1", "lineno"},
                                               {"markers='skip'", "markers"},
                                               {"param_values=[['x', '1']]", "param_values"},
                                               {"is_async=1", "is_async"},
                                               {"arranged=[3]", "arranged"}}) {
            auto item = read_collected_item(make(bad.expr).get(), "m.py");
            ASSERT_FALSE(item) << bad.expr;
            // The outer error is a TypeError whatever went wrong inside, so the field name tells
            // the cases apart and the cause holds the detail.
            EXPECT_EQ(text_of(item.error()), std::string("TypeError: failed to extract field CollectedItem.") + bad.field);
            EXPECT_FALSE(cause_text(item.error()).empty());
        }
    }
    // A row of another length is refused as such, not read out of place.
    auto short_row = read_collected_item(eval("Row()[:-1]", scope).get(), "m.py");
    ASSERT_FALSE(short_row);
    // FIELDS has nine names and the slice drops the last, which gives the 8 in the text.
    EXPECT_EQ(text_of(short_row.error()), "TypeError: a collected item's row has 8 fields, not 9");
}

// CollectionError is a class made by this snippet, so it cannot be recognised by identity with
// vornale's own class. Its message stands without a path, while other exceptions become errors of
// the file. A plain ImportError shows its bare message; ModuleNotFoundError, though a subclass,
// keeps its type name in front.
TEST(BridgeImporter, ExceptionClassification) {
    py::Ref ns = run(
        "class CollectionError(Exception): pass\n"
        "layout = CollectionError('bad layout')\n"
        "empty = CollectionError()\n"
        "imp = ImportError('No module named x')\n"
        "mnf = ModuleNotFoundError(\"No module named 'nope'\")\n"
        "syn = ValueError('boom')\n");
    auto get = [&](const char* name) { return py::Error{py::Ref::borrow(PyDict_GetItemString(ns.get(), name))}; };
    EXPECT_EQ(classify_collect_exception(get("layout"), "p.py"), CollectError::message("collection error: bad layout"));
    EXPECT_EQ(classify_collect_exception(get("empty"), "p.py"), CollectError::message("collection error: "));
    EXPECT_EQ(classify_collect_exception(get("imp"), "p.py"), CollectError::file("p.py", "No module named x"));
    EXPECT_EQ(classify_collect_exception(get("mnf"), "p.py"),
              CollectError::file("p.py", "ModuleNotFoundError: No module named 'nope'"));
    EXPECT_EQ(classify_collect_exception(get("syn"), "p.py"), CollectError::file("p.py", "ValueError: boom"));
}

TEST(BridgeImporter, HoldsModulesReadsWhatSysModulesHasNow) {
    struct Case {
        std::vector<std::string> modules;
        bool held;
    };
    // The answer is true only if every listed module is present, so an empty list holds and one
    // absent name is enough to fail.
    const std::vector<Case> before = {
        {{}, true},
        {{"sys", "builtins"}, true},
        {{"sys", "vornale_test_package_never_imported"}, false},
        {{"vornale_test_package_never_imported"}, false},
    };
    for (const Case& c : before) EXPECT_EQ(holds_modules(c.modules), c.held) << c.modules.size();
    // The new name is just an alias for the sys module; being a key in sys.modules is enough, and
    // no import takes place.
    run("import sys\nsys.modules['vornale_test_package_never_imported'] = sys\n");
    EXPECT_TRUE(holds_modules({"sys", "vornale_test_package_never_imported"}));
    // Removing the entry restores the interpreter for other tests and shows that the earlier true
    // answer was not remembered.
    run("import sys\ndel sys.modules['vornale_test_package_never_imported']\n");
    EXPECT_FALSE(holds_modules({"vornale_test_package_never_imported"}));
}

}  // namespace
}  // namespace vornale::bridge
