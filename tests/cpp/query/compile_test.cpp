/*
 * Pins down the query language from text to checked expression. `lex` cuts the text into tokens,
 * `compile_unchecked` builds a tree without looking at predicate names, and `compile` also checks
 * those names against a resource, so the parsing tests are free to use made-up names. Trees and
 * tokens are compared through their `debug` text, errors through their message, labels and help.
 * Two further tests hold the limits: nesting is capped, while long flat chains are not.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/compile.hpp"

using namespace vornale::query;
using namespace std::literals;

namespace {

// Folds both results into one string so that the tree table and the error table can share it. An
// unexpected failure then shows its message in the comparison and the remaining rows still run.
std::string tree_or_error(std::string_view text) {
    auto expr = compile_unchecked(text);
    if (!expr) return expr.error().message();
    return debug(*expr);
}

}  // namespace

// `&` and `|` have equal rank and group from the left, as do `and` and `or`: `a() | b() & c()`
// becomes And(Or(a, b), c). `!` and `not` bind more tightly, and parentheses regroup without
// leaving a node of their own. As an argument, a bare, quoted or `~` value means Contains, `=`
// means Exact, slashes mean Regex and nothing at all means Truthy; an empty quoted string is still
// a Contains.
TEST(QueryParse, ExpressionToTree) {
    struct Case {
        std::string text;
        std::string tree;
    };
    // Keywords are lower case and lose their meaning as an argument: `AND()` is a predicate name,
    // and `name(and)` looks for the text `and`. Form feed counts as whitespace here, while the
    // error table below refuses vertical tab.
    const std::vector<Case> cases{
        {"mark(slow)", R"(Predicate("mark", Contains("slow")))"},
        {"mark(\"slow\")", R"(Predicate("mark", Contains("slow")))"},
        {"mark(~slow)", R"(Predicate("mark", Contains("slow")))"},
        {"mark(=slow)", R"(Predicate("mark", Exact("slow")))"},
        {"mark()", R"(Predicate("mark", Truthy))"},
        {"name(/^test_a/)", R"(Predicate("name", Regex("^test_a")))"},
        {"name('a b')", R"(Predicate("name", Contains("a b")))"},
        {"name('')", R"(Predicate("name", Contains("")))"},
        {"name('say \"hi\"/x')", R"(Predicate("name", Contains("say \"hi\"/x")))"},
        {"name(and)", R"(Predicate("name", Contains("and")))"},
        {"name(=or)", R"(Predicate("name", Exact("or")))"},
        {"NAME-1.x:y()", R"(Predicate("NAME-1.x:y", Truthy))"},
        {"AND()", R"(Predicate("AND", Truthy))"},
        {"tést_ü()", R"(Predicate("tést_ü", Truthy))"},
        {"name(x٣)", R"(Predicate("name", Contains("x٣")))"},
        {"名前_テスト()", R"(Predicate("名前_テスト", Truthy))"},
        {"mark(ユーザー²)", R"(Predicate("mark", Contains("ユーザー²")))"},
        {"a() | b() & c()",
         R"(And(Or(Predicate("a", Truthy), Predicate("b", Truthy)), Predicate("c", Truthy)))"},
        {"a() and b() or c()",
         R"(Or(And(Predicate("a", Truthy), Predicate("b", Truthy)), Predicate("c", Truthy)))"},
        {"not a() or b()", R"(Or(Not(Predicate("a", Truthy)), Predicate("b", Truthy)))"},
        {"!a() & b()", R"(And(Not(Predicate("a", Truthy)), Predicate("b", Truthy)))"},
        {"!!a()", R"(Not(Not(Predicate("a", Truthy))))"},
        {"a() | (b() & c())",
         R"(Or(Predicate("a", Truthy), And(Predicate("b", Truthy), Predicate("c", Truthy))))"},
        {"((a()))", R"(Predicate("a", Truthy))"},
        {"mark(slow) & !async()", R"(And(Predicate("mark", Contains("slow")), Not(Predicate("async", Truthy))))"},
        {" \t\n\r\fa ( x ) ", R"(Predicate("a", Contains("x")))"},
        // `(` after something that is not a name does not make the next word a value.
        {"(a(x))", R"(Predicate("a", Contains("x")))"},
    };
    for (const auto& c : cases) EXPECT_EQ(tree_or_error(c.text), c.tree) << c.text;
}

// Input that ends too early and input with a wrong token have separate texts: compare `name(=`
// with `name(=)`. A missing operand, as after `a() &` or a lone `!`, is reported as an empty
// expression.
TEST(QueryParse, ExpressionToExactError) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Messages show a token in its own notation, strings in double quotes with escapes and regexes
    // between slashes, so `'x'` is reported as "x". A leading `)` and a group left open share one
    // message, but a `)` after a complete expression is an unexpected token. The last row shows
    // that a bad regex is found while compiling, before there is an entry to match.
    const std::vector<Case> cases{
        {"", "empty expression"},
        {"   ", "empty expression"},
        {"a() &", "empty expression"},
        {"!", "empty expression"},
        {"(", "empty expression"},
        {"name(a b)", "parse error: expected ')', got 'b'"},
        {"name(a", "parse error: expected ')' but the expression ended"},
        {"and()", "parse error: unexpected token 'and'"},
        {"or", "parse error: unexpected token 'or'"},
        {"'x'", "parse error: unexpected token \"x\""},
        {"/x/", "parse error: unexpected token /x/"},
        {"a() 'b\tc\"'", "parse error: unexpected token \"b\\tc\\\"\""},
        {"= x", "parse error: unexpected token '='"},
        {"a() | ~b", "parse error: unexpected token '~'"},
        {"a() b()", "parse error: unexpected token 'b'"},
        {"name", "expected '(' after predicate name 'name'"},
        {"name & x()", "expected '(' after predicate name 'name'"},
        {"name('abc", "unterminated string literal"},
        {"name(\"abc'", "unterminated string literal"},
        {"name(/abc", "unterminated regex literal"},
        {"name(#)", "parse error: unexpected character '#'"},
        {"name(\v)", "parse error: unexpected character '\v'"},
        {"a() € b()", "parse error: unexpected character '€'"},
        // Letters and digits of any script are word characters; marks and symbols are not.
        {"name(x\u20d0)", "parse error: unexpected character '\u20d0'"},
        {"name(e\u0301)", "parse error: unexpected character '\u0301'"},
        {"name(\u24b6)", "parse error: unexpected character '\u24b6'"},
        {"(a() & b()", "unmatched ')'"},
        {"(a() b()", "unmatched ')'"},
        {")", "unmatched ')'"},
        {"a())", "parse error: unexpected token ')'"},
        {"name(=)", "parse error: expected a value after '=', got ')'"},
        {"name(=", "parse error: expected a value after '=' but the expression ended"},
        {"name(~", "parse error: expected a value after '~' but the expression ended"},
        {"name(~/x/)", "parse error: expected a value after '~', got /x/"},
        {"name(!)", "parse error: unexpected token '!' in predicate argument"},
        {"name(& x)", "parse error: unexpected token '&' in predicate argument"},
        {"name(", "parse error: expected a value or ')' but the expression ended"},
        {"name(()", "parse error: unexpected token '(' in predicate argument"},
        {"name(/(/)", "invalid regex pattern '(': missing ): ("},
    };
    for (const auto& c : cases) EXPECT_EQ(tree_or_error(c.text), c.message) << c.text;
}

// An unterminated literal gets one label, whose span is a byte offset and a length that reaches to
// the end of the text.
TEST(QueryParse, LexerSpansRunFromDelimiterToEnd) {
    auto err = compile_unchecked("name('abc").error();
    auto labels = err.labels();
    ASSERT_EQ(labels.size(), 1u);
    // `name(` takes bytes 0 to 4, so the quote is at 5 and `'abc` is 4 bytes long.
    EXPECT_EQ(labels[0].span, (Span{5, 4}));
    EXPECT_EQ(labels[0].label, "string starts here");
    EXPECT_EQ(err.help(), "close the string with a matching quote character");

    err = compile_unchecked("é(/ab").error();
    labels = err.labels();
    ASSERT_EQ(labels.size(), 1u);
    // `é` takes two bytes and `(` one, which puts the slash at 3; counting characters would give
    // 2.
    EXPECT_EQ(labels[0].span, (Span{3, 3})) << "byte offsets, not characters";
    EXPECT_EQ(labels[0].label, "regex starts here");
    EXPECT_EQ(err.help(), "close the regex with a matching '/'");
}

// Help is optional: the missing parenthesis has one, and the other four errors have none. Code
// that shows an error has to cope with either, and likewise with an error that has help but no
// labels.
TEST(QueryParse, HelpTexts) {
    EXPECT_EQ(compile_unchecked("name").error().help(), "predicates require parentheses: name() or name(value)");
    for (auto text : {"", "a())", "(a()", "name(/(/)"}) EXPECT_FALSE(compile_unchecked(text).error().help()) << text;
    EXPECT_TRUE(compile_unchecked("name").error().labels().empty());
}

// An opening parenthesis and a negation each add one level, and exactly `kMaxNesting` levels are
// still accepted.
TEST(QueryParse, NestingIsCapped) {
    auto nested = [](std::string open, std::size_t n, std::string close) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += open;
        s += "a()";
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(compile_unchecked(nested("(", kMaxNesting, ")")).has_value());
    EXPECT_TRUE(compile_unchecked(nested("!", kMaxNesting, "")).has_value());
    // The two operands of `&` have half the depth each, so the input stays within the cap whether
    // or not the levels of both sides are added up.
    EXPECT_TRUE(compile_unchecked(nested("not ", kMaxNesting / 2, "") + " & " + nested("(", kMaxNesting / 2, ")")));
    // These go one level past the cap, far past it, and past it with a mix: 150 parentheses and
    // 150 negations make 300 levels. The mixed input needs the cap to be below 300, so a higher
    // cap would need a longer input here.
    for (auto text : {nested("(", kMaxNesting + 1, ")"), nested("!", 100000, ""), nested("(!", 150, ")")}) {
        auto r = compile_unchecked(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "parse error: expression nested too deeply");
    }
}

// Length is not depth: operators on one level go into a flat chain. If each operator nested
// another node, walking or destroying 200000 of them recursively could exhaust the stack.
TEST(QueryParse, LongChainsNeedNoDeepRecursion) {
    std::string text = "a()";
    for (int i = 0; i < 200000; ++i) text += i % 2 ? " & a()" : " | b()";
    auto expr = compile_unchecked(text);
    ASSERT_TRUE(expr.has_value());
    // `rest` holds what follows the first operand, so 200001 predicates give 200000 entries.
    EXPECT_EQ(std::get<Chain>(expr->node).rest.size(), 200000u);
}

// The lexer already tells names from values: `a` is an Ident, but `b` inside its parentheses is a
// Str. `and` and `&` give different tokens although the parser builds And from both. The `&` at
// the end is no error here, since missing operands are left to the parser.
TEST(QueryLex, Tokens) {
    auto tokens = lex("a(=b) and !c(~d) | e(/f/) or not g('h')&").value();
    std::string joined;
    for (const auto& t : tokens) joined += debug(t) + " ";
    EXPECT_EQ(joined,
              "Ident(\"a\") LParen Eq Str(\"b\") RParen And Bang Ident(\"c\") LParen Tilde Str(\"d\") RParen Pipe "
              "Ident(\"e\") LParen Regex(\"f\") RParen Or Not Ident(\"g\") LParen Str(\"h\") RParen Amp ");
    EXPECT_TRUE(lex("").value().empty());
    EXPECT_EQ(debug(std::optional<Token>{}), "None");
    // The `sv` suffix keeps the full length; read as a plain C string, the text would end at the
    // embedded NUL. The control character and the zero-width space come out as hex escapes, while
    // `'` and `é` stay as they are.
    EXPECT_EQ(debug_quoted("a\\b\n\r\0\x01\u200b'é"sv), "\"a\\\\b\\n\\r\\0\\u{1}\\u{200b}'é\"");
}

// The same predicate can be valid for one resource and not for another: `uses` passes for tests
// and fails for marks. Names are case-sensitive, so `Name` is refused. With several bad names the
// leftmost is reported, also inside a negated group: `name(x) & !(y() | z())` reports `y`.
TEST(QueryValidate, PredicatesPerResource) {
    struct Case {
        std::string text;
        ResourceKind resource;
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases{
        {"name(x) & source(y) | mark() & async() & uses(z)", ResourceKind::Tests, ""},
        {"mark(x)", ResourceKind::Fixtures, "predicate 'mark' is not valid for resource 'fixtures'"},
        {"shared() | autouse() | uses(x) | async() | source(y) | name(z)", ResourceKind::Fixtures, ""},
        {"used_in(test_a)", ResourceKind::Marks, ""},
        {"uses(x)", ResourceKind::Marks, "predicate 'uses' is not valid for resource 'marks'"},
        {"protocol(x) & name(y)", ResourceKind::Plugins, ""},
        {"Name(x)", ResourceKind::Tests, "predicate 'Name' is not valid for resource 'tests'"},
        {"bad() & name(x)", ResourceKind::Tests, "predicate 'bad' is not valid for resource 'tests'"},
        {"name(x) | bad()", ResourceKind::Tests, "predicate 'bad' is not valid for resource 'tests'"},
        {"x() & y()", ResourceKind::Tests, "predicate 'x' is not valid for resource 'tests'"},
        {"name(x) & !(y() | z())", ResourceKind::Tests, "predicate 'y' is not valid for resource 'tests'"},
    };
    for (const auto& c : cases) {
        auto r = compile(c.text, c.resource);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
        } else {
            // The lines below read `error()`, so a query that compiled by mistake has to end the
            // test here.
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
            EXPECT_EQ(r.error().help(), "valid predicates: name, source, mark, async");
        }
    }
    // Parse errors come before the predicate check.
    EXPECT_EQ(compile("bad(", ResourceKind::Tests).error().message(),
              "parse error: expected a value or ')' but the expression ended");
}
