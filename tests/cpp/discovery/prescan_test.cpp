/*
 * Checks what the pre-scan learns from a Python file's text: its tests with weights, marks and
 * parameters, its fixture declarations, and whether the text can stand in for an import. A test
 * writes source into a scratch directory, passes the path to prescan_with_ast or
 * prescan_fixture_module, and inspects which alternative of the returned variant it got. Where the
 * answer depends on imports, an ImportSettler then revises that result in place, using the same
 * path. Many checks are tables of source text and expected answer, with the text streamed so that
 * a failing row can be found.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/prescan.hpp"
#include "discovery/prescan_imports.hpp"
#include "discovery/stdlib_names.hpp"

using namespace vornale::discovery;
namespace fs = std::filesystem;

namespace {

// Shared by the tests below: write puts a source on disk, scan returns the raw verdict, and tests
// unwraps it for sources that must yield tests. Use scan where the verdict itself is in question.
class Prescan : public ::testing::Test {
protected:
    fs::path dir;
    int n = 0;
    void SetUp() override {
        // Has to come before any scan; DynamicRules checks that the names were in fact loaded and
        // stops if they were not.
        init_stdlib_names();
        dir = fs::temp_directory_path() / ("vornale-prescan-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(std::string_view text, std::string name = "") {
        // An empty name asks for a generated one: test_0.py, then test_1.py and so on. A given
        // name must be a plain file name, because no parent directories are created.
        if (name.empty()) name = "test_" + std::to_string(n++) + ".py";
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    PrescanResult scan(std::string_view text, bool deep = false) { return prescan_with_ast(write(text), deep); }
    prescan_result::Tests tests(std::string_view text) {
        auto r = scan(text);
        // A wrong verdict is recorded but does not end the test, since the ASSERT macros cannot be
        // used in a function that returns a value. The caller then gets an empty Tests, which is
        // why several tests assert on items.size() before they index.
        EXPECT_TRUE(std::holds_alternative<prescan_result::Tests>(r)) << text;
        if (auto* t = std::get_if<prescan_result::Tests>(&r)) return std::move(*t);
        return {};
    }
};

}  // namespace

// The expected values fit one sum: 0.1 for each counted statement, 2 for a test, 10 more if it is
// async, 3 for a fixture asked for by annotation, and its sleeps in milliseconds. In the nested
// case the if, its two assignments, the class and its assignment count, five statements or 0.5,
// and helper adds nothing. The elif case counts if, elif and two passes, 0.4. Values are compared
// exactly, so the grouping of the sums matters: floating-point addition in another order may
// differ in the last bit.
TEST_F(Prescan, WorkedWeights) {
    auto t = tests("import time\ndef test_a(db: Fixture[Db]):\n    x = 1\n    time.sleep(0.5)\n    assert x\n");
    ASSERT_EQ(t.items.size(), 1u);
    // Three statements give 0.3, the test 2, the annotated fixture 3 and the half-second sleep
    // 500: 505.3 in all.
    EXPECT_EQ(t.items[0].weight, 505.3);
    t = tests("import asyncio\nasync def test_b():\n    await asyncio.sleep(2)\n");
    // One statement 0.1, the test 2, async 10 and two seconds of sleep 2000.
    EXPECT_EQ(t.items[0].weight, 2012.1);
    EXPECT_TRUE(t.items[0].is_async);
    // A non-constant delay counts 50 ms; a bool is not a number.
    EXPECT_EQ(tests("async def test_c():\n    await asyncio.sleep(delay)\n").items[0].weight, 0.1 + (0 + (52 + 10.0)));
    // Python's True equals 1, but it is not read as one second: the 50 for an unknown delay
    // applies, giving 0.1 + 50 + 2.
    EXPECT_EQ(tests("def test_c():\n    time.sleep(True)\n").items[0].weight, 0.1 + (0 + 52.0));
    // Python parses -1 as a minus applied to 1, not as a number literal, so the delay counts as
    // unknown too.
    EXPECT_EQ(tests("def test_c():\n    time.sleep(-1)\n").items[0].weight, 0.1 + (0 + 52.0));
    // Number literals in other bases are evaluated: 0x10 is 16 seconds, so 16000 + 2 + 0.1.
    EXPECT_EQ(tests("def test_c():\n    time.sleep(0x10)\n").items[0].weight, 0.1 + (0 + (16000.0 + 2)));
    // Nested functions add nothing; nested blocks and classes count.
    EXPECT_EQ(tests("def test_d():\n    def helper():\n        a = 1\n        b = 2\n    if x:\n        y = 1\n"
                    "    else:\n        z = 2\n    class K:\n        w = 1\n")
                  .items[0]
                  .weight,
              0.5 + (0 + 2.0));
    // elif counts as a statement of its own.
    EXPECT_EQ(tests("def test_e():\n    if a:\n        pass\n    elif b:\n        pass\n").items[0].weight,
              0.4 + (0 + 2.0));
}

// Fixture time is kept apart from the test's weight, in fixture_sleep_ms. With a lifetime wider
// than one test, only the first test that uses the fixture is charged, {100, 0, 0}; with one set
// up per test, each is charged, {100, 100, 100}.
TEST_F(Prescan, TheSleepsOfTheModulesOwnFixturesCountForTheTestsThatSetThemUp) {
    // Each test is `pass`: its own weight 2.1, 5.1 where it names a fixture by its annotation; the
    // fixture's sleep is counted beside it.
    struct Case {
        const char* fixture;  // the decorator line and the body of `slow` (or `db`), a fixture of 100 ms
        const char* asks;     // the tests' parameters
        double weight;
        std::vector<double> sleeps;
    };
    // The rows vary more than the lifetime. A sleep after yield, in teardown, is counted like one
    // before it; a sleep inside an if counts in full; a fixture with name="db" is matched under db
    // although its function is make_db. An autouse fixture is charged although the tests ask for
    // nothing. A plain parameter matches the fixture without adding to the weight, 2.1, where the
    // annotated one gives 5.1.
    const std::vector<Case> cases = {
        // Set up once for the module's tests: the first that asks pays it.
        {"@vor.fixture(lifetime=\"module\")\ndef slow():\n    time.sleep(0.1)\n", "slow: vor.Fixture[int]", 5.1, {100.0, 0.0, 0.0}},
        {"@vor.fixture(lifetime=\"module\")\ndef slow():\n    time.sleep(0.1)\n    return 1\n", "slow", 2.1, {100.0, 0.0, 0.0}},
        {"@pytest.fixture(scope=\"session\")\ndef slow():\n    yield 1\n    time.sleep(0.1)\n", "slow", 2.1, {100.0, 0.0, 0.0}},
        {"@pytest.fixture(scope=\"module\", name=\"db\")\ndef make_db():\n    time.sleep(0.1)\n", "db", 2.1, {100.0, 0.0, 0.0}},
        // Set up for every test.
        {"@vor.fixture\ndef slow():\n    time.sleep(0.1)\n", "slow", 2.1, {100.0, 100.0, 100.0}},
        {"@pytest.fixture(scope=\"function\")\ndef slow():\n    time.sleep(0.1)\n", "slow", 2.1, {100.0, 100.0, 100.0}},
        {"@vor.fixture(lifetime=\"test\")\ndef slow():\n    if x:\n        time.sleep(0.1)\n", "slow", 2.1, {100.0, 100.0, 100.0}},
        // Used without being asked for.
        {"@pytest.fixture(autouse=True, scope=\"module\")\ndef slow():\n    time.sleep(0.1)\n", "", 2.1, {100.0, 0.0, 0.0}},
        {"@pytest.fixture(autouse=True)\ndef slow():\n    time.sleep(0.1)\n", "", 2.1, {100.0, 100.0, 100.0}},
        // Asked for by no test, a fixture that names no sleep, a helper that is no fixture.
        {"@vor.fixture(lifetime=\"module\")\ndef slow():\n    time.sleep(0.1)\n", "other", 2.1, {0.0, 0.0, 0.0}},
        {"@vor.fixture(lifetime=\"module\")\ndef slow():\n    return 1\n", "slow", 2.1, {0.0, 0.0, 0.0}},
        {"def slow():\n    time.sleep(0.1)\n", "slow", 2.1, {0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        std::string text = std::string("import time\nimport pytest\nimport vornale as vor\n\n") + c.fixture;
        // The three tests take the same parameters, so a difference between their sleeps comes
        // only from their position in the file.
        for (int t = 0; t < 3; ++t) text += "\ndef test_" + std::to_string(t) + "(" + c.asks + "):\n    pass\n";
        const auto found = tests(text);
        ASSERT_EQ(found.items.size(), c.sleeps.size()) << text;
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
            EXPECT_DOUBLE_EQ(found.items[i].weight, c.weight) << text;
            EXPECT_DOUBLE_EQ(found.items[i].fixture_sleep_ms, c.sleeps[i]) << text;
        }
    }
}

// Module-level imports of requests, django or boto3 add 20, matched by the first dotted part:
// requests.adapters and django.db count, requestsx does not. Relative imports and imports inside a
// function add nothing. A test of one pass then weighs 20 + 0.1 + 2 = 22.1.
TEST_F(Prescan, ImportWeight) {
    struct Case {
        const char* header;
        double weight;
    };
    // Each row is written as Case{...} because the type of a braced list in a range-for is deduced
    // from its elements; bare braces would not compile. In import os, boto3 the package that
    // weighs comes second, so the reading has to look past the first name of a statement.
    for (const Case& c : {Case{"import requests.adapters\n", 20.0}, Case{"from django.db import models\n", 20.0},
                          Case{"import os, boto3\n", 20.0}, Case{"import requestsx\n", 0.0},
                          Case{"from . import requests\n", 0.0}, Case{"def f():\n    import requests\n", 0.0}}) {
        auto t = tests(std::string(c.header) + "def test_a():\n    pass\n");
        EXPECT_EQ(t.items[0].weight, c.weight + (0.1 + 2.0)) << c.header;
    }
}

// One source packs many forms of decorator and parameter together, so adding or moving a line
// shifts the line numbers and lists expected below. Decorators are read from top to bottom, and
// parametrize is sorted out of the marks into its own list of names.
TEST_F(Prescan, ItemsMarkersAndParameters) {
    auto t = tests(
        "import vornale as vor\n"
        "@vor.mark.slow\n"
        "@vor.mark.timeout(5)\n"
        "@vor.mark.timeout(LIMIT)\n"
        "@vor.mark.timeout(-1)\n"
        "@vor.mark.flaky(runs=[1, (2, 3)], opts={'a': None})\n"
        "@vor.mark.parametrize(x=[1, 2], y=[3], **extra)\n"
        "@vor.mark.parametrize('z', [1, 2])\n"
        "@mark.parametrize(w=[1])\n"
        "@vor.parametrize(v=[1])\n"
        "def test_a(a: Fixture[A], /, b: Fixture[B], c: vor.Fixture[C], d: Fixture, *args: Fixture[E],\n"
        "           e: vornale.Fixture[F], f: Other[G], **kw: Fixture[H]):\n"
        "    pass\n"
        "class TestK:\n"
        "    async def test_m(self):\n"
        "        pass\n");
    ASSERT_EQ(t.items.size(), 2u);
    const PrescanItem& a = t.items[0];
    EXPECT_EQ(a.name, "test_a");
    // The line is that of the def itself, after ten lines of import and decorators, not that of
    // the first decorator.
    EXPECT_EQ(a.line, 11u);
    ASSERT_EQ(a.markers.size(), 5u);
    std::vector<std::pair<std::string, bool>> marks;
    // timeout(LIMIT) holds a name and timeout(-1) an operator, so both count as non-literal;
    // nested lists, tuples, dicts and None, as in flaky, stay literal. A mark without a call, like
    // slow, has no arguments and is not flagged.
    for (const auto& m : a.markers) marks.emplace_back(m.name, m.non_literal_args);
    EXPECT_EQ(marks, (std::vector<std::pair<std::string, bool>>{
                         {"slow", false}, {"timeout", false}, {"timeout", true}, {"timeout", true}, {"flaky", false}}));
    // Only keyword names are taken: 'z' comes as a positional string and **extra has no name to
    // read, so neither appears.
    EXPECT_EQ(a.parametrize_names, (std::vector<std::string>{"x", "y", "w", "v"}));
    // Only b, c and e qualify. a stands before the slash and cannot be passed by keyword, *args
    // and **kw are not single parameters, d has Fixture without a subscript, and f is annotated
    // with something else.
    EXPECT_EQ(a.fixture_params, (std::vector<std::string>{"b", "c", "e"}));
    EXPECT_FALSE(a.class_name);
    EXPECT_FALSE(a.is_method);
    const PrescanItem& m = t.items[1];
    EXPECT_EQ(m.class_name, "TestK");
    EXPECT_TRUE(m.is_method);
    EXPECT_TRUE(m.is_async);
    EXPECT_EQ(m.line, 15u);
}

// A file that cannot be read comes back as a verdict like any other: bad syntax, bad indentation,
// a byte that cannot be UTF-8 and a path with no file behind it give Unparsable. A file that
// parses but shows no test gives NoTests, the empty file included.
TEST_F(Prescan, Verdicts) {
    EXPECT_TRUE(std::holds_alternative<prescan_result::NoTests>(scan("")));
    EXPECT_TRUE(std::holds_alternative<prescan_result::NoTests>(scan("def helper():\n    pass\n")));
    EXPECT_TRUE(std::holds_alternative<prescan_result::Unparsable>(scan("def test_a(:\n")));
    EXPECT_TRUE(std::holds_alternative<prescan_result::Unparsable>(scan("def test_a():\npass\n")));
    // 0xff occurs nowhere in valid UTF-8. The quote after it also ends the C++ hex escape, which
    // would otherwise take in any hex digits that follow.
    EXPECT_TRUE(std::holds_alternative<prescan_result::Unparsable>(scan("x = '\xff'\n")));
    EXPECT_TRUE(std::holds_alternative<prescan_result::Unparsable>(prescan_with_ast(dir / "missing.py", false)));

    // Deep mode hands over the source and statements; shallow mode keeps neither.
    auto deep = scan("def test_a():\n    assert 1\n", true);
    auto& d = std::get<prescan_result::Tests>(deep);
    EXPECT_EQ(d.source, "def test_a():\n    assert 1\n");
    // Only top-level statements are listed: the def is one, and the assert in its body is not
    // counted beside it.
    EXPECT_EQ(d.statements.size(), 1u);
    auto shallow = scan("def test_a():\n    assert 1\n", false);
    EXPECT_TRUE(std::get<prescan_result::Tests>(shallow).source.empty());
    EXPECT_TRUE(std::get<prescan_result::Tests>(shallow).statements.empty());
}

TEST_F(Prescan, DynamicRules) {
    // Rows below depend on telling the standard library from other modules, so the test stops here
    // rather than fail in puzzling ways when the names did not load.
    ASSERT_TRUE(stdlib_names_available());
    // Appended to each header in the table, so that the file shows one readable test and the
    // header alone decides the flag.
    const std::string test = "def test_a():\n    pass\n";
    struct Case {
        const char* header;
        bool dynamic;
    };
    // What counts is where code stands, not whether it would run: exec in a function that is not
    // called is harmless, while a class in the body of a while False loop still makes the file
    // dynamic. Under a for loop even a def named helper is enough. type with three arguments makes
    // a class, while with one it only asks for a type. Star imports are dynamic from os.path as
    // well as from mylib.
    for (const Case& c : {
             Case{"exec('x = 1')\n", true},
             Case{"eval('1')\n", true},
             Case{"globals()['x']\n", true},
             Case{"globals()['x'] = 1\n", true},
             Case{"y = globals()['x']\n", true},
             Case{"y = exec(code)\n", true},
             Case{"Cls = type(n, (B,), {})\n", true},
             Case{"def __getattr__(name):\n    pass\n", true},
             Case{"async def __getattr__(name):\n    pass\n", true},
             Case{"from mylib import *\n", true},
             Case{"from . import *\n", true},
             Case{"t = type(1)\n", false},
             Case{"def f():\n    exec(code)\n", false},
             Case{"if x:\n    exec(code)\n", true},
             Case{"x += exec(code)\n", true},
             Case{"import os\n", false},
             // Tests a static reading may miss (inherited, nested under a block, star-imported).
             Case{"class TestPg(StorageContract):\n    backend = 'pg'\n", true},
             Case{"if sys.platform == 'linux':\n    def test_linux():\n        pass\n", true},
             Case{"try:\n    import x\nexcept ImportError:\n    pass\nelse:\n    class TestX:\n        pass\n", true},
             Case{"for backend in ('pg', 'sqlite'):\n    def test_backend():\n        pass\n", true},
             Case{"for x in xs:\n    pass\nelse:\n    def test_after():\n        pass\n", true},
             Case{"while not ready:\n    class TestLate:\n        pass\n", true},
             Case{"match sys.platform:\n    case 'linux':\n        def test_linux():\n            pass\n", true},
             Case{"with suppress(ImportError):\n    if fast:\n        def test_fast():\n            pass\n", true},
             Case{"for x in xs:\n    def helper():\n        pass\n", true},
             Case{"while False:\n    class Helper:\n        def test_not_collected(self):\n            pass\n", true},
             Case{"from os.path import *\n", true},
             Case{"from .os import *\n", true},
             Case{"class TestPlain:\n    pass\n", false},
             Case{"def f():\n    def test_inner():\n        pass\n", false},
             // Collected as "TestOuter::TestInner::test_x", which the pre-scan's items do not spell.
             Case{"class TestOuter:\n    class TestInner:\n        def test_x(self):\n            pass\n", true},
             Case{"class TestOuter:\n    class Helper:\n        def test_x(self):\n            pass\n", false},
             // A class with bases there may be a unittest class, which collection refuses.
             Case{"import unittest\nclass TestOuter:\n    class Checks(unittest.TestCase):\n        pass\n", true},
         }) {
        auto t = tests(std::string(c.header) + test);
        EXPECT_EQ(t.dynamic, c.dynamic) << c.header;
    }
    // Without visible tests: dynamic modules stay (with no items), the others have no tests.
    auto hidden = scan("class TestPg(StorageContract):\n    backend = 'pg'\n");
    // The base class may bring tests the text does not show, so the file is kept as Tests with an
    // empty list instead of being dismissed.
    ASSERT_TRUE(std::holds_alternative<prescan_result::Tests>(hidden));
    EXPECT_TRUE(std::get<prescan_result::Tests>(hidden).items.empty());
    EXPECT_TRUE(std::get<prescan_result::Tests>(hidden).dynamic);
    EXPECT_TRUE(std::holds_alternative<prescan_result::Tests>(scan("exec(code)\n")));
    EXPECT_TRUE(std::holds_alternative<prescan_result::NoTests>(scan("x = 1\n")));
    // What a module without tests in sight imports may bind one: left open until read across files.
    const fs::path importing = write("import os\nx = 1\n");
    // Scanned by path and not through scan, because settle needs the path of the very file the
    // result came from.
    PrescanResult open = prescan_with_ast(importing, false);
    ASSERT_TRUE(std::holds_alternative<prescan_result::Tests>(open));
    EXPECT_TRUE(std::get<prescan_result::Tests>(open).no_tests_in_sight);
    // Settling replaces the verdict inside open: os binds no test, so Tests becomes NoTests. A
    // reference taken into open before this call would no longer be valid.
    ImportSettler().settle(importing.string(), open);
    EXPECT_TRUE(std::holds_alternative<prescan_result::NoTests>(open));
    // A unittest class may come from elsewhere: imported, or made by a factory the module calls.
    for (const char* bound : {"from shared_checks import SharedChecks\n", "from . import checks\n",
                              "import machines\nCounterTests = machines.Counter.TestCase\n",
                              "Tests = make_tests()\n", "Tests: type = machines[0]\n"}) {
        auto found = scan(bound);
        ASSERT_TRUE(std::holds_alternative<prescan_result::Tests>(found)) << bound;
        // Nothing is settled for these rows, so a name bound from elsewhere, or by a call or
        // subscript, is already enough to make the file dynamic.
        EXPECT_TRUE(std::get<prescan_result::Tests>(found).dynamic) << bound;
    }
    // Imported names are harmless when they come from the standard library, vornale or __future__,
    // and the rest of each text is literal data. As above, the verdict is checked only after
    // settling, which looks into the imports.
    for (const char* plain : {"from os import path\n", "from vornale import mark\nLIMIT = 3\n",
                              "from __future__ import annotations\nNAMES = ['a', 'b']\n"}) {
        const fs::path file = write(plain);
        PrescanResult settled = prescan_with_ast(file, false);
        ImportSettler().settle(file.string(), settled);
        EXPECT_TRUE(std::holds_alternative<prescan_result::NoTests>(settled)) << plain;
    }
}

// Marks pile up over the plain assignments to vor_mark, in the order of the text, whereas at run
// time the last assignment would win. something_else is skipped inside its list; the annotated and
// the chained assignment give nothing at all. Whether the result is complete is a separate
// question, answered by module_marks_exact.
TEST_F(Prescan, ModuleMarksAndFixtures) {
    auto t = tests(
        "vor_mark = [vor.mark.slow, mark.db(reason='x'), something_else, vornale.mark.parametrize]\n"
        "vor_mark = vor.mark.api\n"
        "vor_mark = (mark.a, mark.b)\n"
        "vor_mark: list = [mark.ann]\n"
        "vor_mark = other = mark.chained\n"
        "def test_a():\n    pass\n");
    EXPECT_EQ(t.module_marks, (std::vector<std::string>{"slow", "db", "parametrize", "api", "a", "b"}));
    EXPECT_FALSE(t.defines_fixtures);
    // The decorator is known by its last dotted part, with or without a prefix and with or without
    // a call; @x.fixture() counts although x is never imported.
    for (const char* deco : {"@fixture()", "@vor.fixture(lifetime='module')", "@x.fixture()", "@fixture", "@vor.fixture"}) {
        auto f = tests(std::string(deco) + "\ndef conn():\n    pass\ndef test_a():\n    pass\n");
        EXPECT_TRUE(f.defines_fixtures) << deco;
    }
    EXPECT_FALSE(tests("@other()\ndef conn():\n    pass\ndef test_a():\n    pass\n").defines_fixtures);
}

// A declaration needs a lifetime the text states as a constant keyword. The first two definitions
// fall out: one passes a positional argument as well, the other a name as its lifetime. Of conn's
// decorators, other is passed over.
TEST_F(Prescan, FixtureHomes) {
    auto r = prescan_fixture_module(write(
        "import vornale as vor\n"
        "@fixture('x', lifetime='package')\n"
        "def positional(): pass\n"
        "@fixture(lifetime=LIFETIME)\n"
        "def not_constant(): pass\n"
        "@other\n"
        "@vor.fixture(lifetime=\"package\")\n"
        "def conn(): pass\n"
        "@vornale.fixture(lifetime='session')\n"
        "@fixture(lifetime='module')\n"
        "async def first_wins(): pass\n",
        "__fixtures__.py"));
    // Stops here on another alternative, for which std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<prescan_fixture_result::Declarations>(r));
    const auto& decls = std::get<prescan_fixture_result::Declarations>(r).declarations;
    ASSERT_EQ(decls.size(), 2u);
    EXPECT_EQ(decls[0].name, "conn");
    EXPECT_EQ(decls[0].lifetime, "package");
    EXPECT_EQ(decls[0].line, 8u);
    EXPECT_FALSE(decls[0].is_async);
    EXPECT_EQ(decls[1].name, "first_wins");
    // Two fixture decorators stand on first_wins, and the upper one, session, is taken rather than
    // module.
    EXPECT_EQ(decls[1].lifetime, "session");
    EXPECT_TRUE(decls[1].is_async);

    auto none = prescan_fixture_module(write("@fixture\ndef f(): pass\n", "a.py"));
    ASSERT_TRUE(std::holds_alternative<prescan_fixture_result::NoDeclarations>(none));
    // f is decorated as a fixture but gives no lifetime, so there is nothing to declare.
    // has_decorated_def keeps this apart from a file with no decorated function, checked next.
    EXPECT_TRUE(std::get<prescan_fixture_result::NoDeclarations>(none).has_decorated_def);
    auto plain = prescan_fixture_module(write("def f(): pass\n", "b.py"));
    EXPECT_FALSE(std::get<prescan_fixture_result::NoDeclarations>(plain).has_decorated_def);
    EXPECT_TRUE(std::holds_alternative<prescan_fixture_result::Failed>(prescan_fixture_module(write("def (:\n", "c.py"))));
}

// Exact means that the marks read are the whole of what vor_mark holds. In these rows that is so
// when vor_mark is not bound at all, or bound once, by a plain top-level assignment to a mark or
// to a list or tuple of marks. Other ways of binding it, or an element that is not a readable
// mark, make the reading inexact.
TEST_F(Prescan, ModuleMarksReadExactlyOrNot) {
    struct Case {
        const char* header;
        bool exact;
    };
    // Some inexact rows hold marks that are each readable: two assignments in a row, a sum of two
    // lists, an annotated list. The names my_vor_mark and vor_marks do not count, so the name has
    // to match as a whole.
    for (const Case& c : {
             Case{"", true},
             Case{"vor_mark = vor.mark.slow\n", true},
             Case{"vor_mark = [vor.mark.slow, mark.db(reason='x')]\n", true},
             Case{"vor_mark = (mark.a, mark.b)\n", true},
             Case{"vor_mark = []\n", true},
             Case{"my_vor_mark = [other]\nvor_marks = 1\n", true},
             Case{"vor_mark: list = [vor.mark.slow]\n", false},
             Case{"vor_mark = [vor.mark.slow] + [vor.mark.db]\n", false},
             Case{"slow = vor.mark.slow\nvor_mark = slow\n", false},
             Case{"vor_mark = [vor.mark.slow, helper_mark]\n", false},
             Case{"vor_mark = vor.mark.slow\nvor_mark += [vor.mark.db]\n", false},
             Case{"vor_mark = vor.mark.slow\nvor_mark = vor.mark.db\n", false},
             Case{"if ci:\n    vor_mark = vor.mark.slow\n", false},
             Case{"vor_mark = other = vor.mark.slow\n", false},
             Case{"from marks import vor_mark\n", false},
             Case{"vor_mark = pytest.mark.slow\n", false},
         }) {
        auto t = tests(std::string(c.header) + "def test_a():\n    pass\n");
        EXPECT_EQ(t.module_marks_exact, c.exact) << c.header;
        ASSERT_EQ(t.items.size(), 1u);
        // test_a has no decorators of its own, so open marks can come only from the module: when
        // its marks are inexact, the test's marks are open as well.
        EXPECT_EQ(t.items[0].marks_open, !c.exact) << c.header;
    }
}

// items_from_text says that the text alone fixes which tests and cases exist. A mark's arguments
// do not change that, so timeout(LIMIT) is allowed, while the cases of parametrize must be
// literals passed by keyword. The value -1 fails because it is an operator applied to a number,
// not a literal.
TEST_F(Prescan, ItemsFollowFromTheTextOnlyWithLiteralCasesAndReadableDecorators) {
    struct Case {
        const char* text;
        bool from_text;
    };
    // A known mark on a class is readable, but an unknown decorator may replace the class or
    // function it stands on, and a base class may add tests. A parametrize in vor_mark changes the
    // cases of tests that do not mention it, so it is refused even with literal values.
    for (const Case& c : {
             Case{"def test_a():\n    pass\n", true},
             Case{"LIMIT = 5\n@vor.mark.slow\n@vor.mark.timeout(LIMIT)\ndef test_a():\n    pass\n", true},
             Case{"@vor.parametrize(n=[1, 2], s=('a', None))\ndef test_a(n, s):\n    pass\n", true},
             Case{"@vor.mark.parametrize(n=[{'k': (1, 2.5)}])\ndef test_a(n):\n    pass\n", true},
             Case{"class TestK:\n    @mark.parametrize(n=[1])\n    def test_a(self, n):\n        pass\n", true},
             // Cases built from names, calls, imports or unpacking are re-collected every run.
             Case{"from cases import CASES\n@vor.parametrize(n=CASES)\ndef test_a(n):\n    pass\n", false},
             Case{"@vor.parametrize(n=load())\ndef test_a(n):\n    pass\n", false},
             Case{"@vor.parametrize(n=[vor.param(1, id='one')])\ndef test_a(n):\n    pass\n", false},
             Case{"@vor.parametrize(n=[-1])\ndef test_a(n):\n    pass\n", false},
             Case{"@vor.parametrize(**CASES)\ndef test_a(n):\n    pass\n", false},
             Case{"@vor.parametrize('n', [1])\ndef test_a(n):\n    pass\n", false},
             Case{"@vor.parametrize\ndef test_a(n):\n    pass\n", false},
             // Decorators, module marks or tests the pre-scan cannot read.
             Case{"@helper\ndef test_a():\n    pass\n", false},
             Case{"@vor.mark.slow\nclass TestK:\n    def test_a(self):\n        pass\n", true},
             Case{"@helper\nclass TestK:\n    def test_a(self):\n        pass\n", false},
             Case{"vor_mark = [slow]\ndef test_a():\n    pass\n", false},
             Case{"vor_mark = vor.mark.parametrize(n=[1])\ndef test_a(n):\n    pass\n", false},
             Case{"exec(code)\ndef test_a():\n    pass\n", false},
             Case{"class TestK(Base):\n    def test_a(self):\n        pass\n", false},
         }) {
        // The marks are vornale's: the module imports it under the names the cases use.
        EXPECT_EQ(tests(std::string("import vornale as vor\nfrom vornale import mark\n") + c.text).items_from_text,
                  c.from_text)
            << c.text;
    }
}

// A test's name appearing again in the text, in code or in a comment, flags it, because that use
// may rebind or mark it. Names are compared whole, so test_plain_more is no mention of test_plain.
// Naming a class flags its methods: vor.mark.slow(TestMarked) reaches test_m. Two classes that
// each define test_same do not flag one another.
TEST_F(Prescan, TestsNamedAgainMayBeRebound) {
    auto t = tests(
        "def test_wrapped():\n    pass\n"
        "test_wrapped = wrap(test_wrapped)\n"
        "def test_plain():\n    pass\n"
        "def test_plain_more():\n    pass\n"
        "class TestMarked:\n    def test_m(self):\n        pass\n"
        "vor.mark.slow(TestMarked)\n"
        "class TestA:\n    def test_same(self):\n        pass\n"
        "class TestB:\n    def test_same(self):\n        pass\n"
        "# test_plain_mentioned in a comment counts: the answer only ever grows\n"
        "def test_plain_mentioned():\n    pass\n");
    // The pairs follow the items in source order, and the bool is expected of both flags,
    // unread_decorators and marks_open.
    std::vector<std::pair<std::string, bool>> want{{"test_wrapped", true},  {"test_plain", false},
                                                   {"test_plain_more", false}, {"test_m", true},
                                                   {"test_same", false},    {"test_same", false},
                                                   {"test_plain_mentioned", true}};
    ASSERT_EQ(t.items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(t.items[i].name, want[i].first);
        EXPECT_EQ(t.items[i].unread_decorators, want[i].second) << want[i].first;
        EXPECT_EQ(t.items[i].marks_open, want[i].second) << want[i].first;
    }
    EXPECT_FALSE(t.items_from_text);
    // test_a is a prefix of test_ab but not a mention of it, so the claim stands.
    EXPECT_TRUE(tests("def test_a():\n    pass\ndef test_ab():\n    pass\n").items_from_text);
}

// A file is static only when every way its import could bind a test is a statement the pre-scan
// reads; anything else is imported, however few tests it shows.
TEST_F(Prescan, StaticOnlyWhenEveryTestBindingIsRead) {
    struct Case {
        const char* text;
        bool is_static;
    };
    // No test is appended to these rows, so what they show is all there is. test_data bound to a
    // list is fine, but test_x bound to a lambda, a call's result or another function is not.
    // globals() inside a test method is fine, and so is exec in a helper that only a test calls,
    // but globals() in _register, which the module itself calls, is not. Defining test_a twice,
    // deleting it or importing over it also makes the file not static.
    for (const Case& c : {
             // What ordinary suites write stays static.
             Case{"\"\"\"Uses globals() and vars() in prose.\"\"\"\nimport os\nfrom helpers import test_shared\n"
                  "import logging\nimport vornale as vor\nlog = logging.getLogger(__name__)\nLIMIT = len('ab')\n"
                  "vor_mark = vor.mark.slow\n@vor.fixture\ndef db():\n    return 1\n"
                  "@vor.mark.slow\n@vor.parametrize(n=[1, 2])\ndef test_a(n, db: vor.Fixture[int]):\n"
                  "    setattr(obj, 'x', 1)\n    for k in vars(obj):\n        pass\n",
                  true},
             Case{"import vornale as vor\n@vor.mark.db\nclass TestK:\n    \"\"\"Docs.\"\"\"\n    data = [1, 2]\n    def test_a(self):\n"
                  "        globals()\n    def helper(self):\n        pass\n",
                  true},
             Case{"from typing import TYPE_CHECKING\ntry:\n    import numpy\nexcept ImportError:\n    numpy = None\nif TYPE_CHECKING:\n    import x\n"
                  "def test_a():\n    pass\n",
                  true},
             Case{"test_data = [1, 2]\ndef test_a():\n    pass\n", true},
             Case{"def _helper():\n    exec('1')\ndef test_a():\n    _helper()\n", true},
             Case{"def test_a():\n    assert test_a.__doc__ is None\n", true},
             // Forms that bind tests the pre-scan cannot read.
             Case{"class TestK:\n    for k in ('a', 'b'):\n        def _t(self, k=k):\n            pass\n"
                  "        locals()['test_' + k] = _t\n",
                  false},
             Case{"def _f(self):\n    pass\nclass TestK:\n    test_x = _f\n", false},
             Case{"def _f():\n    pass\ntest_x = _f\n", false},
             Case{"if sys.platform:\n    def test_x():\n        pass\n", false},
             Case{"try:\n    def test_x():\n        pass\nexcept Exception:\n    pass\n", false},
             Case{"class TestK:\n    if flag:\n        def test_x(self):\n            pass\n", false},
             Case{"@add_tests\nclass TestK:\n    pass\n", false},
             Case{"class TestK(metaclass=M):\n    pass\n", false},
             Case{"class TestK(Base):\n    pass\n", false},
             Case{"@vor.mark.parametrize(n=[1])\nclass TestK:\n    def test_a(self, n):\n        pass\n", false},
             Case{"for k in (1, 2):\n    globals()['test_%d' % k] = make(k)\n", false},
             Case{"setattr(sys.modules[__name__], 'test_x', _t)\n", false},
             Case{"globals().update({'test_x': _t})\n", false},
             Case{"vars()['test_x'] = _t\n", false},
             Case{"test_made = _make()\n", false},
             Case{"test_x = types.FunctionType(code, {})\n", false},
             Case{"test_x = lambda: None\n", false},
             Case{"def test_a():\n    pass\ntest_a = 1\n", false},
             Case{"def test_a():\n    pass\ndef test_a():\n    pass\n", false},
             Case{"def test_a():\n    pass\ndel test_a\n", false},
             Case{"def test_a():\n    pass\nfrom other import test_a\n", false},
             Case{"def make():\n    global test_b\n    test_b = lambda: None\ndef test_a():\n    pass\n", false},
             Case{"with ctx() as test_b:\n    pass\n", false},
             Case{"class TestK:\n    pass\nTestK.test_x = _t\n", false},
             Case{"TestK = type('TestK', (), {})\n", false},
             Case{"def _register():\n    globals()['test_x'] = _t\n_register()\n", false},
             Case{"def _register(f):\n    sys.modules[f.__module__].test_y = f\n    return f\n@_register\ndef helper():\n"
                  "    pass\n",
                  false},
             Case{"@wrap\ndef test_a():\n    pass\n", false},
             Case{"from helpers import *\ndef test_a():\n    pass\n", false},
             Case{"while waiting():\n    pass\ndef test_a():\n    pass\n", false},
             Case{"class TestK:\n    pass\nvor.mark.slow(TestK)\n", false},
             // A mark is vornale's only where its namespace is.
             Case{"import fake as vor\n@vor.mark.slow\ndef test_a():\n    pass\n", false},
             Case{"@vor.mark.slow\ndef test_a():\n    pass\n", false},
             Case{"import vornale as vor\nvor = other\n@vor.mark.slow\ndef test_a():\n    pass\n", false},
             Case{"import vornale as vor\nfrom fake import mark\nvor_mark = mark.db\ndef test_a():\n    pass\n", false},
             Case{"import vornale as vor\nvor_mark = [vor.mark.db]\n@vor.mark.parametrize(n=[1])\n"
                  "def test_a(n):\n    pass\n",
                  true},
             Case{"import vornale\nfrom vornale import mark\nvor_mark = mark.db\n@vornale.mark.slow\n"
                  "def test_a():\n    pass\n",
                  true},
             Case{"def test_a():\n    pass\nALL = [test_a]\n", false},
             // A call the file cannot answer for: a name it does not bind.
             Case{"LIMIT = compute()\ndef test_a():\n    pass\n", false},
         }) {
        auto r = scan(c.text);
        // Static means either tests in sight without the dynamic flag, or NoTests, where nothing
        // is left to miss. An Unparsable file stays false, so a row expecting false has to be
        // valid Python to prove its point.
        bool is_static = false;
        if (auto* t = std::get_if<prescan_result::Tests>(&r)) is_static = !t->dynamic;
        else is_static = std::holds_alternative<prescan_result::NoTests>(r);
        EXPECT_EQ(is_static, c.is_static) << c.text;
    }
    // What real suites run at import stays static: the standard library, the file's own helpers,
    // data of the project, and anything at all inside tests, fixtures and functions import-time code
    // does not call.
    for (const char* text : {
             "import os, re, sys, pathlib, dataclasses, typing, functools, logging\n"
             "from unittest import mock\nimport pytest\nimport vornale as vor\nfrom myproj import CASES, thing\n"
             "HERE = pathlib.Path(__file__).parent\nDATA = os.path.join(os.path.dirname(__file__), 'data')\n"
             "PAT = re.compile(r'x+')\nT = typing.TypeVar('T')\nlog = logging.getLogger(__name__)\n"
             "sys.path.insert(0, str(HERE))\nVERSION = thing.__version__\nIDS = [str(n) for n in range(3)]\n"
             "ORDER = sorted(IDS, key=lambda s: (len(s), s))\nWINDOWS = sys.platform == 'win32'\n"
             "@dataclasses.dataclass(frozen=True)\nclass Case:\n    a: int = 1\n    b: list = dataclasses.field(default_factory=list)\n"
             "def _double(n):\n    return [n * 2 for _ in range(n)]\nDOUBLED = _double(2)\n"
             "@functools.lru_cache\ndef cached():\n    return thing.load()\n"
             "@vor.fixture\ndef db():\n    return thing.connect()\n"
             "class Helper:\n    def __init__(self):\n        self.x = thing.make()\n"
             "@vor.mark.parametrize(n=CASES)\ndef test_a(n, m: mock.MagicMock = None):\n"
             "    with pytest.raises(ValueError):\n        thing.check(n)\n"
             "class TestK:\n    data = {k: v for k, v in zip('ab', (1, 2))}\n"
             "    def test_b(self, d: vor.Fixture[dict]):\n        assert Helper().x\n"
             "if __name__ == '__main__':\n    pytest.main([__file__])\n",
             "import vornale as vor\nvor_mark = [vor.mark.db(reason='x')]\n"
             "@vor.mark.parametrize(n=[vor.param(1, marks=vor.mark.slow), 2])\ndef test_a(n):\n    pass\n",
             "def first[T = int](items: list[T], later: Later = None) -> T:\n    return items[0]\ndef test_a():\n    pass\n",
             "try:\n    import numpy as np\nexcept ImportError:\n    np = None\n"
             "needs_np = np is None\ndef test_a():\n    assert np.zeros(1) is not None\n",
             // Stores into the file's own data and into a function's own objects.
             "CFG = {}\nclass Box:\n    pass\ndef _setup():\n    CFG['k'] = 1\n    box = Box()\n    box.n = 2\n"
             "    return box\nBOX = _setup()\ndef test_a():\n    pass\n",
         }) {
        auto r = scan(text);
        auto* t = std::get_if<prescan_result::Tests>(&r);
        // Each of these texts defines a test, so another verdict is wrong. ASSERT is needed
        // because the next check goes through t; it also ends the whole test, leaving later texts
        // unchecked.
        ASSERT_NE(t, nullptr) << text;
        // Modules such as myproj are not written to the scratch directory and nothing is settled,
        // so the flag judges each file by its own text.
        EXPECT_FALSE(t->dynamic) << text;
    }
    // Import-time code that reaches a frame or namespace, calls into the project or a third-party
    // package, hands it `__name__`, or applies or rebinds marks is not static, however it is spelled.
    for (const char* text : {
             "import sys\ndef _add(k):\n    def t():\n        assert k != 'bad'\n"
             "    sys._getframe(1).f_globals['test_' + k] = t\n_add('bad')\n",
             "import inspect\ndef _bad():\n    assert False\ninspect.currentframe().f_globals.update(test_bad=_bad)\n",
             "import gen\ngen.add(__name__, 'bad')\ndef test_a():\n    pass\n",
             "from . import gen\ngen.add('bad')\n",
             "import sys\ndef _add(k):\n    sys._getframe(1).f_locals['test_' + k] = lambda self: None\n"
             "class TestK:\n    _add('bad')\n",
             "import sys\ndef _add(k):\n    sys._getframe(1).f_globals['test_' + k] = lambda: None\n"
             "[_add(k) for k in ('ok', 'bad')]\n",
             "import sys\ndef _add(k):\n    sys._getframe(1).f_globals['test_' + k] = lambda: None\n"
             "list(map(_add, ['bad']))\n",
             "from sys import _getframe as here\nhere().f_globals\n",
             "import sys\nframes = sys\n",
             "import sys\ngetattr(sys, '_get' + 'frame')(0)\n",
             "import importlib\nimportlib.import_module('tests.gen')\n",
             "import json\nNAME = json.dumps(__name__)\n",
             "import gen\nh = gen.add\nh('bad')\n",
             "import gen\nfor f in gen.ADDERS:\n    f('bad')\n",
             "import gen\n[f('bad') for f in gen.ADDERS]\n",
             "import gen, functools\nfunctools.partial(gen.add, 'bad')()\n",
             "import gen\nwith gen.adding():\n    pass\n",
             "import gen\nclass Helper(gen.Base):\n    pass\n",
             "import gen\n@gen.register\ndef helper():\n    pass\n",
             "import gen\ndef test_a(x=gen.make()):\n    pass\n",
             "import gen\nf = lambda cb=gen.add: cb('bad')\n",
             "import gen\ndef _helper():\n    return gen.add\n_helper()('bad')\n",
             "import gen\ndef _helper():\n    return [gen.add for _ in range(1)]\n_helper()[0]('bad')\n",
             "import pytest\npytest.importorskip('numpy')\ndef test_a():\n    pass\n",
             "import vornale as vor\nvor.skip('later')\ndef test_a():\n    pass\n",
             "import vornale as vor\nclass TestK:\n    def test_a(self):\n        pass\n    vor.mark.slow(test_a)\n",
             "import vornale as vor\nclass vor:\n    class mark:\n        slow = None\n@vor.mark.slow\ndef test_a():\n    pass\n",
             "import vornale as vor\ndef vor():\n    pass\n@vor.mark.slow\ndef test_a():\n    pass\n",
             "import vornale as vor\nimport fake\n(vor := fake)\n@vor.mark.slow\ndef test_a():\n    pass\n",
             "import vornale as vor\nimport gen\n@gen.parametrize(n=[1])\ndef test_a(n):\n    pass\n",
             "import unittest.mock\nunittest.mock.patch('tests.test_f.test_a', None).start()\n",
             "class Adder:\n    def __init__(self):\n        globals()['test_x'] = lambda: None\nAdder()\n",
             "def _bad():\n    pass\ndef _register(f):\n    import sys\n    setattr(sys.modules[f.__module__], 'test_y', f)\n"
             "    return f\n@_register\ndef helper():\n    pass\n",
             "X = 1\nmatch X:\n    case test_y:\n        pass\n",
             "try:\n    import inspect\nexcept ImportError:\n    inspect = None\n"
             "inspect.stack()[0].frame.f_globals\n",
             "try:\n    import inspect\nexcept ImportError:\n    inspect = None\nframes = inspect.stack()\n",
             // A store into a project module's attribute or item does not make the name the scope's own:
             // the call after it still reads the project.
             "import gen\ndef _setup():\n    gen.state = 1\n    gen.add('bad')\n_setup()\n",
             "import gen\ndef _setup():\n    gen.REGISTRY['k'] = 1\n    gen.add('bad')\n_setup()\n",
             "import gen\nclass Helper:\n    gen.state = 1\n    gen.add('bad')\n",
             // A function defined and called in one import-time code calls is read in its scope, which
             // outlives the outer function's reading for it.
             "def _outer():\n    def _inner():\n        globals()['test_x'] = lambda: None\n    _inner()\n_outer()\n",
             "import gen\ndef _outer():\n    add = gen.add\n    def _inner():\n        add('bad')\n    return _inner()\n"
             "_outer()\n",
         }) {
        // The rows show how far a project value is followed: through a plain name as in h =
        // gen.add, a loop variable, a default argument, a lambda, a function's return value and a
        // closure. Calling it is enough, whatever it would do: gen.add('bad') has no visible
        // effect on the module, but its body is not in this text to be read.
        auto r = scan(text);
        bool is_static = false;
        if (auto* t = std::get_if<prescan_result::Tests>(&r)) is_static = !t->dynamic;
        else is_static = std::holds_alternative<prescan_result::NoTests>(r);
        // NoTests would count as static and fail the check, so a text without a visible test has
        // to stay open for import rather than be dismissed as having none.
        EXPECT_FALSE(is_static) << text;
    }
    // Class marks are read into each method's marks, after its own.
    auto t = tests("import vornale as vor\n@vor.mark.db\nclass TestK:\n    @vor.mark.slow\n    def test_a(self):\n        pass\n");
    ASSERT_EQ(t.items.size(), 1u);
    ASSERT_EQ(t.items[0].markers.size(), 2u);
    EXPECT_EQ(t.items[0].markers[0].name, "slow");
    EXPECT_EQ(t.items[0].markers[1].name, "db");
    // Both decorators are vornale's through the import at the top of the source, so the one on the
    // class leaves neither the method's marks nor the file open.
    EXPECT_FALSE(t.items[0].marks_open);
    EXPECT_FALSE(t.dynamic);
}
