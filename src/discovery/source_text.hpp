// Python source files as bytes and as text: the coding declaration (PEP 263) that says how the
// bytes are to be read, and the UTF-8 text CPython reads from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornale::discovery::source_text {

// The encoding a coding declaration names (`# -*- coding: latin-1 -*-`), as written. Only the
// first two lines count, the second only after a blank or comment-only first line; "\r\n", "\n"
// and a lone "\r" each end a line, as CPython's tokenizer reads them.
std::optional<std::string_view> coding_declaration(std::string_view source);

// Turns source in a declared encoding other than UTF-8 into UTF-8 text, in place; other sources
// are left as they are. Needs an attached interpreter (its codecs decode). False when the bytes
// do not decode.
bool to_utf8(std::string& source);

}  // namespace vornale::discovery::source_text
