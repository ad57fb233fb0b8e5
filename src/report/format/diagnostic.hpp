// The failure block printed under a failing test: location, parameters, source line (with locals),
// the comparison diff, the trace of other frames, a fix hint and the message, framed by a gutter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/enums.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"

namespace vornale::report::format {

std::string fmt_diagnostic_block(const TestItem& item, const TestOutcome& outcome, config::TbStyle tb,
                                 bool show_locals, bool color);

// The width of every horizontal rule: the columns of the terminal on standard output capped at
// 100, 80 without one. Fixed by the first call for the life of the process.
std::size_t sep_width();

// The text padded with blanks to a visible width; unchanged when already as wide or wider.
std::string pad_to(std::string_view text, std::size_t width);

// The pieces of a text between line feeds: a carriage return before a line feed is dropped and a
// final line feed does not start a further line.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace vornale::report::format
