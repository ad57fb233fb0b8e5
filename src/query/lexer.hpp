// Splits a query expression into tokens.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "query/ast.hpp"

namespace vornale::query {

// Fails with UnterminatedString, UnterminatedRegex (spans from the opening delimiter to the end of
// the text) or a ParseError for a character that starts no token.
std::expected<std::vector<Token>, DslError> lex(std::string_view text);

}  // namespace vornale::query
