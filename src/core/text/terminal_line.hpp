// What a line meant for a terminal does beyond drawing characters: the escape sequences it holds that
// matter to whoever draws it again.
#pragma once

#include <string_view>

namespace vornale::text {

// Whether a terminal line moves the cursor off its place in the line's flow, or changes rows other than
// its own: a cursor movement, a scroll, an insert or delete of rows, an erase of the screen, a vertical
// tab. Drawn a second time, such a line would do it again.
bool moves_cursor(std::string_view s) noexcept;

// Whether a terminal line leaves a hyperlink (OSC 8) open after its end.
bool hyperlink_left_open(std::string_view s) noexcept;

}  // namespace vornale::text
