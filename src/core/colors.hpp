// The palette of the whole output: one function per role. With `enabled` off each returns its text
// unchanged, so colour is switched off by one flag. With it on the escape sequences are always
// emitted (no terminal detection here: the caller has already decided).
#pragma once

#include <string>
#include <string_view>

namespace vornale::colors {

std::string color_blue(std::string_view text, bool enabled);
std::string color_cyan(std::string_view text, bool enabled);
std::string color_fail(std::string_view text, bool enabled);
std::string color_pass(std::string_view text, bool enabled);
std::string color_skip(std::string_view text, bool enabled);
std::string color_warn(std::string_view text, bool enabled);
std::string color_timeout(std::string_view text, bool enabled);
std::string color_dim_cyan(std::string_view text, bool enabled);
std::string color_bold_cyan(std::string_view text, bool enabled);
std::string color_dim_green(std::string_view text, bool enabled);
std::string color_bold_white(std::string_view text, bool enabled);
std::string color_error_token(std::string_view text, bool enabled);
std::string color_dim(std::string_view text, bool enabled);

using ColorFn = std::string (*)(std::string_view, bool);

}  // namespace vornale::colors

namespace vornale::colors {

// The styling facility's own colour decision for standard output: on once forced; otherwise on
// for a terminal unless NO_COLOR is set (non-empty), TERM is "dumb" or CLICOLOR is "0";
// FORCE_COLOR set to anything but the empty text, or CLICOLOR_FORCE other than "0", turns it on
// even without a terminal (a CI log that shows colours), as those variables promise.
bool stdout_colors_enabled();
// The `--color always` switch: stays on for the rest of the process.
void force_stdout_colors();

// The same decision from explicit inputs, for tests.
struct ColorEnv {
    bool is_terminal = false;
    const char* no_color = nullptr;
    const char* term = nullptr;
    const char* clicolor = nullptr;
    const char* clicolor_force = nullptr;
    const char* force_color = nullptr;
};
bool colors_enabled_for(const ColorEnv& env);

}  // namespace vornale::colors
