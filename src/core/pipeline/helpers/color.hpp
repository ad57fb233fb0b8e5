// The process-wide colour switch for standard output.
#pragma once

namespace vornale::pipeline::helpers {

// The switch's own detection, unless forced on: CLICOLOR_FORCE (not "0") forces colour; NO_COLOR
// (non-empty), CLICOLOR=0 or TERM=dumb turn it off; otherwise whether standard output is a terminal.
bool stdout_colors_enabled();
// Forces the switch on for the rest of the process.
void force_stdout_colors();

}  // namespace vornale::pipeline::helpers
