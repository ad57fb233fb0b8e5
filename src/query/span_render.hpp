// Renders a diagnostic (message, labelled spans in a source text, help) as Unicode box-drawing
// text without colour:
//
//   × unterminated string literal
//    ╭────
//  1 │ name('abc
//    ·      ──┬─
//    ·        ╰── string starts here
//    ╰────
//   help: close the string with a matching quote character
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.hpp"

namespace vornale::query {

struct Diagnostic {
    std::string message;
    std::optional<std::string> help;
    std::vector<LabeledSpan> labels;
};

// The rendered text, without a newline after its last line. Spans are byte ranges of `source`;
// a span reaching past the end is cut at the end.
std::string render_diagnostic(std::string_view source, const Diagnostic& diagnostic);

// A query-expression error rendered with the expression as its source.
std::string format_dsl_error(std::string_view expression, const DslError& error);

}  // namespace vornale::query
