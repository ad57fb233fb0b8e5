/*
 * Runs compiled queries against entries whose fields are all strings, and checks which queries
 * call for Python. An expression is compiled first, then `eval` matches it against a `QueryEntry`,
 * or `eval_with` asks a lookup function for each field it needs. `needs_python` takes the resource
 * and the optional query text itself, so it also has to answer for text that does not parse.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/compile.hpp"
#include "query/eval.hpp"
#include "query/needs_python.hpp"

using namespace vornale::query;

namespace {

QueryEntry entry(std::initializer_list<std::pair<std::string, std::string>> fields) {
    QueryEntry e;
    for (const auto& [k, v] : fields) e.set(k, v);
    return e;
}

}  // namespace

// Contains looks for a substring, so `mark(slow)` accepts "xslowx". Exact and Regex work on the
// comma-separated items after trimming: `/a$/` matches "ba , c" through its first item, and "a,"
// ends in an empty item that `/^$/` matches. Trimming removes a no-break space but not a
// zero-width space.
TEST(QueryEval, ExpressionAndEntryToVerdict) {
    struct Case {
        std::string expr;
        QueryEntry entry;
        bool verdict;
    };
    // Truthy is false for a missing field, an empty value and the exact text "false"; "False", "0"
    // and ",," all count as true. A missing field fails Contains even for an empty text, while a
    // present one passes. Grouping from the left shows in `a() | b() & c()`: with `a` alone it is
    // false, because `c` is still required.
    const std::vector<Case> cases{
        {"mark(slow)", entry({{"mark", "slow,db"}}), true},
        {"mark(slow)", entry({{"mark", "xslowx"}}), true},
        {"mark(=slow)", entry({{"mark", "xslowx"}}), false},
        {"mark(=slow)", entry({{"mark", "db, slow "}}), true},
        {"mark(Slow)", entry({{"mark", "slow"}}), false},
        {"name(=test_a)", entry({{"name", "  test_a\u00a0"}}), true},
        {"name(=test_a)", entry({{"name", "test_a\u200b"}}), false},
        {"async()", entry({{"async", "true"}}), true},
        {"async()", entry({{"async", "yes"}}), true},
        {"async()", entry({{"async", "1"}}), true},
        {"async()", entry({{"async", "False"}}), true},
        {"async()", entry({{"async", "0"}}), true},
        {"async()", entry({{"async", "false"}}), false},
        {"async()", entry({{"async", ""}}), false},
        {"async()", entry({{"name", "x"}}), false},
        {"!async()", entry({{"name", "x"}}), true},
        {"mark()", entry({{"mark", ""}}), false},
        {"mark()", entry({{"mark", ",,"}}), true},
        {"name(/^test_b/)", entry({{"name", "test_a, test_b"}}), true},
        {"name(/^test_b/)", entry({{"name", "xtest_b"}}), false},
        {"name(/a$/)", entry({{"name", "ba , c"}}), true},
        {"name(/^$/)", entry({{"name", ""}}), true},
        {"name(/^$/)", entry({{"name", "a,"}}), true},
        {"name('')", entry({{"name", "anything"}}), true},
        {"name('')", entry({{"source", "anything"}}), false},
        {"name(~ü)", entry({{"name", "tüt"}}), true},
        {"mark(slow) & !async()", entry({{"mark", "slow"}, {"async", "false"}}), true},
        {"mark(slow) & !async()", entry({{"mark", "slow"}, {"async", "true"}}), false},
        {"a() | b() & c()", entry({{"a", "1"}}), false},
        {"a() | b() & c()", entry({{"a", "1"}, {"c", "1"}}), true},
        {"a() | (b() & c())", entry({{"a", "1"}}), true},
        {"not a() or b()", entry({{"b", "1"}, {"a", "1"}}), true},
        {"not a() or b()", entry({{"a", "1"}}), false},
        {"uses(db)", entry({{"name", "t"}, {"mark", ""}, {"source", "a.py"}, {"async", "false"}}), false},
    };
    for (const auto& c : cases) {
        auto expr = compile_unchecked(c.expr);
        // `*expr` below needs a compiled expression, so a query that fails to compile ends the
        // test here.
        ASSERT_TRUE(expr.has_value()) << c.expr;
        EXPECT_EQ(eval(*expr, c.entry), c.verdict) << c.expr;
    }
}

TEST(QueryEval, ShortCircuitsLeftToRight) {
    // The right operand is not looked up once the left decides; a counting lookup shows it.
    auto expr = compile_unchecked("a() & b() | c() | d()").value();
    std::vector<std::string> seen;
    // The lookup returns a pointer to this string, so it must outlive the evaluation.
    std::string yes = "x";
    auto lookup = [&](std::string_view name) -> const std::string* {
        seen.emplace_back(name);
        return name == "c" ? &yes : nullptr;
    };
    EXPECT_TRUE(eval_with(expr, lookup));
    // `a` is absent, so `b` cannot change the result and is skipped; `c` is found, which makes `d`
    // unnecessary.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

// Fixtures and plugins need Python whatever the query, even for a plain `name(x)`. Tests and marks
// need it when the query uses certain predicates, which are also found under a negation and inside
// a group.
TEST(QueryNeedsPython, ByResourceAndFields) {
    EXPECT_TRUE(needs_python(ResourceKind::Fixtures, std::nullopt));
    EXPECT_TRUE(needs_python(ResourceKind::Plugins, std::string("name(x)")));
    EXPECT_FALSE(needs_python(ResourceKind::Tests, std::nullopt));
    EXPECT_FALSE(needs_python(ResourceKind::Marks, std::nullopt));
    EXPECT_FALSE(needs_python(ResourceKind::Tests, std::string("name(x) & mark(y) | !async()")));
    EXPECT_TRUE(needs_python(ResourceKind::Tests, std::string("name(x) & !(a() | uses(db))")));
    for (auto name : {"uses", "shared", "autouse", "protocol"})
        EXPECT_TRUE(needs_python(ResourceKind::Marks, std::string(name) + "()")) << name;
    // Text that does not parse counts as needing Python.
    EXPECT_TRUE(needs_python(ResourceKind::Tests, std::string("name(")));
    EXPECT_TRUE(needs_python(std::string("fixtures"), std::nullopt));
    EXPECT_FALSE(needs_python(std::string("tests"), std::string("mark(x)")));
}
