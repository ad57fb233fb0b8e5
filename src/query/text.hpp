// Unicode helpers shared by the expression lexer, the evaluator and the span renderer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vornale::query {

// The code point at byte offset `pos` and its length in bytes. A byte that does not start a valid
// UTF-8 sequence reads as U+FFFD of length 1, so a scan always makes progress.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos) noexcept;

std::string encode_utf8(char32_t cp);

// A letter or a digit (any Unicode letter or number category); marks and symbols are not.
bool is_alphanumeric(char32_t cp) noexcept;
// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;
// `text` without leading and trailing Unicode white space; a view into `text`.
std::string_view trim_white_space(std::string_view text) noexcept;
// Terminal columns the code point takes (0 for combining marks and controls).
int display_width(char32_t cp) noexcept;

}  // namespace vornale::query
