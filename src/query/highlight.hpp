// Terminal colours for a piece of Python source: keywords, strings, numbers and decorators.
#pragma once

#include <string>
#include <string_view>

namespace vornale::query {

// With colour off the text comes back unchanged. With it on, the text between tokens and every
// unstyled token are copied as they are, so removing the escape sequences gives the input back.
// From the first token the tokenizer cannot read on, the rest is copied unstyled.
std::string highlight_python(std::string_view source, bool color);

}  // namespace vornale::query
