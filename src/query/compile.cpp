/*
 * Turns query text into an Expr by recursive descent over a token vector. compile_unchecked lexes
 * the text and hands the tokens to parse, which runs one Parser: parse_expr collects terms joined
 * by connectives, parse_term handles negation and parentheses by recursion, and parse_predicate
 * reads a name with its argument. They share pos_, the next token to read, and depth_, the current
 * nesting. Errors travel back as DslError values, and the first one ends the parse. compile adds
 * the check of predicate names once a whole tree exists.
 */
#include "query/compile.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/pass_error.hpp"
#include "query/eval.hpp"

namespace vornale::query {

namespace {

std::unexpected<DslError> parse_error(std::string message) {
    return std::unexpected(DslError{dsl::ParseError{std::move(message)}});
}

template <class T>
bool is(const Token* t) {
    return t != nullptr && std::holds_alternative<T>(*t);
}

std::expected<Matcher, DslError> compile_regex(const std::string& pattern) {
    RE2::Options options;
    // RE2 logs bad patterns by default; here the reason goes to the user inside InvalidRegex
    // instead.
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) return std::unexpected(DslError{dsl::InvalidRegex{pattern, re->error()}});
    return match::Regex{std::move(re)};
}

// Counts one level of `!`/`not`/`(` for the duration of a scope.
class Nesting {
public:
    explicit Nesting(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    // A copy would lower the shared counter a second time on destruction.
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // The constructor has already counted this level, so 200 nested levels pass and the 201st is
    // refused.
    bool too_deep() const noexcept { return depth_ > kMaxNesting; }

private:
    std::size_t& depth_;
};

}  // namespace

// Stops at the first token that is no connective and leaves it unread: parse_term then wants a ')'
// there, parse wants the end. For `a() & b() | c()`, first is a() and rest holds (And, b()) and
// (Or, c()).
std::expected<Expr, DslError> Parser::parse_expr() {
    auto first = parse_term();
    if (!first) return first;
    Chain chain;
    while (true) {
        const Token* t = peek();
        Connective op;
        if (is<tok::Amp>(t) || is<tok::And>(t))
            op = Connective::And;
        else if (is<tok::Pipe>(t) || is<tok::Or>(t))
            op = Connective::Or;
        else
            break;
        ++pos_;
        auto next = parse_term();
        if (!next) return next;
        chain.rest.emplace_back(op, std::move(*next));
    }
    // A lone term is returned bare, so a Chain built here has at least two operands.
    if (chain.rest.empty()) return first;
    chain.first = std::make_unique<Expr>(std::move(*first));
    return Expr{std::move(chain)};
}

std::expected<Expr, DslError> Parser::parse_term() {
    const Token* t = peek();
    // Also reached when an operand is missing at the end, as in `a() &` or `not`.
    if (t == nullptr) return std::unexpected(DslError{dsl::EmptyExpression{}});
    if (is<tok::Bang>(t) || is<tok::Not>(t)) {
        Nesting level(depth_);
        if (level.too_deep()) return parse_error("expression nested too deeply");
        ++pos_;
        // The operand is a single term, so `!a() & b()` means (!a()) & b().
        auto inner = parse_term();
        if (!inner) return inner;
        return Expr{NotExpr{std::make_unique<Expr>(std::move(*inner))}};
    }
    if (is<tok::LParen>(t)) {
        // The guard lives across the recursive call and is released on each return path, which
        // bounds the recursion by the nesting limit.
        Nesting level(depth_);
        if (level.too_deep()) return parse_error("expression nested too deeply");
        ++pos_;
        auto inner = parse_expr();
        if (!inner) return inner;
        // peek() gives null at the end and is() accepts null, so `(a()` and `(a() b())` both end
        // here.
        if (!is<tok::RParen>(peek())) return std::unexpected(DslError{dsl::UnmatchedParen{}});
        ++pos_;
        return inner;
    }
    if (is<tok::RParen>(t)) return std::unexpected(DslError{dsl::UnmatchedParen{}});
    if (is<tok::Ident>(t)) return parse_predicate();
    return parse_error("unexpected token " + shown(*t));
}

std::expected<Expr, DslError> Parser::parse_predicate() {
    // The caller must have seen an Ident at pos_; std::get throws on any other token.
    std::string name = std::get<tok::Ident>(tokens_[pos_]).text;
    ++pos_;
    if (!is<tok::LParen>(peek())) return std::unexpected(DslError{dsl::MissingParens{std::move(name)}});
    ++pos_;

    const Token* t = peek();
    Matcher matcher;
    if (is<tok::RParen>(t)) {
        ++pos_;
        return Expr{Predicate{std::move(name), match::Truthy{}}};
    } else if (is<tok::Str>(t)) {
        // A bare string means the same as `~` with that string.
        matcher = match::Contains{std::get<tok::Str>(*t).text};
        ++pos_;
    } else if (is<tok::Eq>(t) || is<tok::Tilde>(t)) {
        bool exact = is<tok::Eq>(t);
        ++pos_;
        const Token* value = peek();
        const char op = exact ? '=' : '~';
        if (value == nullptr) return parse_error(fmt::format("expected a value after '{}' but the expression ended", op));
        if (!is<tok::Str>(value)) return parse_error(fmt::format("expected a value after '{}', got {}", op, shown(*value)));
        const std::string& text = std::get<tok::Str>(*value).text;
        if (exact)
            matcher = match::Exact{text};
        else
            matcher = match::Contains{text};
        ++pos_;
    } else if (is<tok::Regex>(t)) {
        auto compiled = compile_regex(std::get<tok::Regex>(*t).pattern);
        if (!compiled) return pass_error(compiled);
        matcher = std::move(*compiled);
        ++pos_;
    } else if (t == nullptr) {
        return parse_error("expected a value or ')' but the expression ended");
    } else {
        return parse_error("unexpected token " + shown(*t) + " in predicate argument");
    }

    // Each form takes one argument, so `mark("a" "b")` fails at the second string.
    const Token* close = peek();
    if (close == nullptr) return parse_error("expected ')' but the expression ended");
    if (!is<tok::RParen>(close)) return parse_error("expected ')', got " + shown(*close));
    ++pos_;
    return Expr{Predicate{std::move(name), std::move(matcher)}};
}

std::expected<Expr, DslError> parse(std::vector<Token> tokens) {
    if (tokens.empty()) return std::unexpected(DslError{dsl::EmptyExpression{}});
    Parser parser(std::move(tokens));
    auto expr = parser.parse_expr();
    if (!expr) return expr;
    // Tokens left over after a full expression, as in `a() b()`, are an error; at_end() being
    // false guarantees that peek() is not null.
    if (!parser.at_end()) return parse_error("unexpected token " + shown(*parser.peek()));
    return expr;
}

std::expected<Expr, DslError> compile_unchecked(std::string_view text) {
    auto tokens = lex(text);
    if (!tokens) return pass_error(tokens);
    return parse(std::move(*tokens));
}

std::expected<Expr, DslError> compile(std::string_view text, ResourceKind resource) {
    auto expr = compile_unchecked(text);
    if (!expr) return expr;
    // Runs after the whole text has parsed, so a syntax error is reported ahead of an unknown
    // predicate name.
    if (auto valid = validate_predicates(*expr, resource); !valid) return pass_error(valid);
    return expr;
}

}  // namespace vornale::query
