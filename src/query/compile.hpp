// The parser of the query expression language, and the one-call compilation every caller uses.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "query/ast.hpp"
#include "query/lexer.hpp"
#include "query/resource.hpp"

namespace vornale::query {

// How deeply `!`, `not` and parentheses may nest before the parser refuses the input.
inline constexpr std::size_t kMaxNesting = 200;

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::expected<Expr, DslError> parse_expr();
    std::expected<Expr, DslError> parse_term();
    // At a predicate name.
    std::expected<Expr, DslError> parse_predicate();

    bool at_end() const noexcept { return pos_ >= tokens_.size(); }
    const Token* peek() const noexcept { return at_end() ? nullptr : &tokens_[pos_]; }

private:

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

std::expected<Expr, DslError> parse(std::vector<Token> tokens);

// lex, parse, then the predicate check for the resource; the first error wins.
std::expected<Expr, DslError> compile(std::string_view text, ResourceKind resource);
// lex then parse only (no predicate check).
std::expected<Expr, DslError> compile_unchecked(std::string_view text);

}  // namespace vornale::query
