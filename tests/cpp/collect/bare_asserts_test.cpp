// Bare-assert detection over small sources.
#include "collect/bare_asserts.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vornale::collect {
namespace {

namespace ast = discovery::python_ast;

// The path is not opened; it only becomes the front of the node ids. A source that does not parse
// is recorded as a failure and gives an empty list, because an ASSERT cannot return from a
// function with a result.
std::vector<RawViolation> scan(const std::string& path, const std::string& source) {
    auto module = ast::parse_source(source);
    EXPECT_TRUE(module) << source;
    if (!module) return {};
    return collect_bare_asserts_from_ast(path, *module);
}

RawViolation bare(std::string id, std::string detail) {
    return RawViolation{std::move(id), ViolationKind::BareAssert, std::move(detail)};
}

TEST(BareAsserts, FoundWhereTestsRunThem) {
    struct Case {
        std::string name, source;
        std::vector<RawViolation> expected;
    };
    const std::vector<Case> cases = {
        {"bare and with message", "def test_a():\n    assert x\n    assert y, 'msg'\n", {bare("t.py::test_a", "2")}},
        {"multi-line condition reported at keyword",
         "def test_a():\n    x = 1\n    assert (\n        x == 1\n    )\n", {bare("t.py::test_a", "3")}},
        {"two on one line", "def test_a():\n    pass\n    pass\n    pass\n    pass\n    pass\n    assert a; assert b\n",
         {bare("t.py::test_a", "7 7")}},
        {"every compound block",
         "def test_a():\n"
         "    if a:\n        assert 1\n    elif b:\n        assert 2\n    else:\n        assert 3\n"
         "    for i in x:\n        assert 4\n    else:\n        assert 5\n"
         "    while c:\n        assert 6\n    else:\n        assert 7\n"
         "    with m:\n        assert 8\n"
         "    try:\n        assert 9\n    except E:\n        assert 10\n    else:\n        assert 11\n"
         "    finally:\n        assert 12\n"
         "    match v:\n        case 1:\n            if d:\n                assert 13\n",
         {bare("t.py::test_a", "3 5 7 9 11 13 15 17 19 21 23 25 29")}},
        {"nested function and helpers are not the test's",
         "assert top\n"
         "def helper():\n    assert h\n"
         "def test_a():\n    def inner():\n        assert i\n    inner()\n",
         {}},
        {"class body inside a test counts, its methods do not",
         "def test_a():\n    class K:\n        assert k\n        def m(self):\n            assert m\n",
         {bare("t.py::test_a", "3")}},
        {"methods of Test classes, sorted lines",
         "class TestX:\n    def test_y(self):\n        if a:\n            pass\n            assert 5\n        assert 6\n"
         "class Helper:\n    def test_z(self):\n        assert 1\n"
         "class TestOuter:\n    class TestInner:\n        def test_w(self):\n            assert 1\n",
         {bare("t.py::TestX::test_y", "5 6")}},
        {"async tests count", "async def test_a():\n    assert await x\n", {bare("t.py::test_a", "2")}},
        {"clean module", "def test_a():\n    assert x, 'ok'\n", {}},
    };
    // Whole lists are compared, so a surplus record fails a case just as a missing one does.
    for (const auto& c : cases) EXPECT_EQ(scan("t.py", c.source), c.expected) << c.name;
}

TEST(BareAsserts, DetailIsAscendingWithDuplicates) {
    auto out = to_violations({BareAssert{"a::b", {4, 9, 9}}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].detail, "4 9 9");
}

TEST(BareAsserts, ReadsFilesAndIgnoresBrokenOnes) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("vornale_bare_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "tests");
    std::ofstream(dir / "tests" / "test_a.py") << "class TestX:\n    def test_y(self):\n"
                                                  "        x = 1\n        x = 2\n        assert x\n"
                                                  "        x = 3\n        x = 4\n        x = 5\n"
                                                  "        x = 6\n        x = 7\n        assert x\n";
    std::ofstream(dir / "tests" / "test_bad.py") << "def test_a(:\n    assert x\n";
    std::string good = (dir / "tests" / "test_a.py").string();
    EXPECT_EQ(collect_bare_asserts(good), (std::vector<RawViolation>{bare(good + "::TestX::test_y", "5 11")}));
    // A file that does not parse gives an empty list, and so does a missing one below; the result
    // alone does not tell either from a file with nothing to report.
    EXPECT_TRUE(collect_bare_asserts((dir / "tests" / "test_bad.py").string()).empty());
    EXPECT_TRUE(collect_bare_asserts((dir / "missing.py").string()).empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornale::collect
