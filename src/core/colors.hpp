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
