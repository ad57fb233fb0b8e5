/*
 * Wraps text in terminal escape sequences and, separately, decides whether standard output should
 * have them. The colour functions never consult that decision; the caller passes it in as a flag.
 * The forced flag is the only state, set by force_stdout_colors and read first by
 * stdout_colors_enabled.
 */
#include "core/colors.hpp"

namespace vornale::colors {

namespace {

// Clears all styling at once, so when a wrapped text is placed inside another, the outer style
// ends where the inner text does.
constexpr std::string_view kReset = "\x1b[0m";

// Foreground first, then attributes, each its own sequence; the reset closes the text.
std::string wrap(std::string_view prefix, std::string_view text, bool enabled) {
    if (!enabled) return std::string(text);
    std::string out;
    out.reserve(prefix.size() + text.size() + kReset.size());
    out.append(prefix).append(text).append(kReset);
    return out;
}

}  // namespace

std::string color_blue(std::string_view t, bool on) { return wrap("\x1b[34m", t, on); }
std::string color_cyan(std::string_view t, bool on) { return wrap("\x1b[36m", t, on); }
std::string color_fail(std::string_view t, bool on) { return wrap("\x1b[31m\x1b[1m", t, on); }
std::string color_pass(std::string_view t, bool on) { return wrap("\x1b[32m\x1b[1m", t, on); }
std::string color_skip(std::string_view t, bool on) { return wrap("\x1b[33m\x1b[1m", t, on); }
std::string color_warn(std::string_view t, bool on) { return wrap("\x1b[33m", t, on); }
// Bright yellow as the 256-colour index 3 + 8, not the 16-colour bright code.
std::string color_timeout(std::string_view t, bool on) { return wrap("\x1b[38;5;11m", t, on); }
std::string color_dim_cyan(std::string_view t, bool on) { return wrap("\x1b[36m\x1b[2m", t, on); }
std::string color_bold_cyan(std::string_view t, bool on) { return wrap("\x1b[36m\x1b[1m", t, on); }
std::string color_dim_green(std::string_view t, bool on) { return wrap("\x1b[32m\x1b[2m", t, on); }
std::string color_bold_white(std::string_view t, bool on) { return wrap("\x1b[37m\x1b[1m", t, on); }
std::string color_error_token(std::string_view t, bool on) { return wrap("\x1b[35m\x1b[1m", t, on); }
std::string color_dim(std::string_view t, bool on) { return wrap("\x1b[2m", t, on); }

}  // namespace vornale::colors

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/console.hpp"

namespace vornale::colors {

namespace {
// Relaxed ordering is enough because no other data is published through this flag.
std::atomic<bool> g_forced{false};
}

// The order of the tests is the precedence: the forcing variables come before the terminal check,
// so FORCE_COLOR=1 wins over NO_COLOR=1. A null pointer means the variable is unset.
bool colors_enabled_for(const ColorEnv& env) {
    if (env.force_color && *env.force_color) return true;
    // An empty CLICOLOR_FORCE differs from "0" and so turns colour on, whereas an empty
    // FORCE_COLOR is ignored.
    if (env.clicolor_force && std::strcmp(env.clicolor_force, "0") != 0) return true;
    if (!env.is_terminal) return false;
    if (env.no_color && *env.no_color) return false;
    if (env.term && std::strcmp(env.term, "dumb") == 0) return false;
    if (env.clicolor && std::strcmp(env.clicolor, "0") == 0) return false;
    return true;
}

bool stdout_colors_enabled() {
    if (g_forced.load(std::memory_order_relaxed)) return true;
    // Asks about the run's own output, not descriptor 1, which a test may have redirected. The
    // values are positional and must follow ColorEnv's field order; five share a type, so a swap
    // would still compile.
    return colors_enabled_for(ColorEnv{isatty(console::out_fd()) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"),
                                       std::getenv("CLICOLOR"), std::getenv("CLICOLOR_FORCE"),
                                       std::getenv("FORCE_COLOR")});
}

void force_stdout_colors() { g_forced.store(true, std::memory_order_relaxed); }

}  // namespace vornale::colors
