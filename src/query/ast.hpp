// The query expression language's records: tokens, the compiled expression and its errors.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace vornale::query {

// ---------------------------------------------------------------------------------------------
// Tokens

namespace tok {
struct Ident { std::string text; friend bool operator==(const Ident&, const Ident&) = default; };
struct Str { std::string text; friend bool operator==(const Str&, const Str&) = default; };
struct Regex { std::string pattern; friend bool operator==(const Regex&, const Regex&) = default; };
struct LParen { friend bool operator==(const LParen&, const LParen&) = default; };
struct RParen { friend bool operator==(const RParen&, const RParen&) = default; };
struct Amp { friend bool operator==(const Amp&, const Amp&) = default; };
struct Pipe { friend bool operator==(const Pipe&, const Pipe&) = default; };
struct Bang { friend bool operator==(const Bang&, const Bang&) = default; };
struct Tilde { friend bool operator==(const Tilde&, const Tilde&) = default; };
struct Eq { friend bool operator==(const Eq&, const Eq&) = default; };
struct And { friend bool operator==(const And&, const And&) = default; };
struct Or { friend bool operator==(const Or&, const Or&) = default; };
struct Not { friend bool operator==(const Not&, const Not&) = default; };
}  // namespace tok

using Token = std::variant<tok::Ident, tok::Str, tok::Regex, tok::LParen, tok::RParen, tok::Amp, tok::Pipe,
                           tok::Bang, tok::Tilde, tok::Eq, tok::And, tok::Or, tok::Not>;

// `Ident("b")`, `RParen`, ...: the developer's view of a token.
std::string debug(const Token& token);
// `Some(RParen)` or `None`.
std::string debug(const std::optional<Token>& token);
// A token as the user wrote it, for error messages: 'b', ')', 'and', "text", /re/.
std::string shown(const Token& token);
// A text quoted and escaped the way the token forms show it: "a\"b".
std::string debug_quoted(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Compiled expressions

namespace match {
struct Truthy {};
struct Contains { std::string text; };
struct Exact { std::string text; };
// Compiled once when the expression is parsed; matching is safe from many threads at once.
struct Regex { std::shared_ptr<const re2::RE2> re; };
}  // namespace match

using Matcher = std::variant<match::Truthy, match::Contains, match::Exact, match::Regex>;

struct Expr;

struct Predicate {
    std::string name;
    Matcher matcher;
};

struct NotExpr {
    std::unique_ptr<Expr> inner;
};

enum class Connective { And, Or };

// `a & b | c` groups from the left, all connectives at one level. The chain keeps that meaning
// (((a & b) | c)) without a tree as deep as the chain is long, so that a long generated
// expression is neither evaluated nor destroyed by deep recursion.
struct Chain {
    std::unique_ptr<Expr> first;
    std::vector<std::pair<Connective, Expr>> rest;
};

struct Expr {
    std::variant<Predicate, NotExpr, Chain> node;
};

// The tree in its left-grouped form, e.g. `And(Or(Predicate(a, Truthy), Predicate(b, Contains("x"))), ...)`.
std::string debug(const Expr& expr);

// ---------------------------------------------------------------------------------------------
// Errors

struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

struct LabeledSpan {
    std::optional<std::string> label;
    Span span;
};

namespace dsl {
struct UnterminatedString { Span span; };
struct UnterminatedRegex { Span span; };
struct EmptyExpression {};
struct UnmatchedParen {};
struct MissingParens { std::string name; };
struct ParseError { std::string message; };
struct InvalidPredicate { std::string predicate; std::string resource; };
struct InvalidRegex { std::string pattern; std::string reason; };
}  // namespace dsl

using DslErrorKind = std::variant<dsl::UnterminatedString, dsl::UnterminatedRegex, dsl::EmptyExpression,
                                  dsl::UnmatchedParen, dsl::MissingParens, dsl::ParseError, dsl::InvalidPredicate,
                                  dsl::InvalidRegex>;

struct DslError {
    DslErrorKind kind;

    std::string message() const;
    std::optional<std::string> help() const;
    std::vector<LabeledSpan> labels() const;
    // The variant name with its fields, for logs and test failures.
    std::string debug() const;
};

}  // namespace vornale::query
