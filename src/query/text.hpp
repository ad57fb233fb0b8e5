// Unicode helpers shared by the expression lexer, the evaluator and the span renderer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vornale::query {

std::string encode_utf8(char32_t cp);

// A letter or a digit (any Unicode letter or number category); marks and symbols are not.
bool is_alphanumeric(char32_t cp) noexcept;
// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;
// `text` without leading and trailing Unicode white space; a view into `text`.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace vornale::query
