/*
 * Decides whether standard output is coloured; the first rule that applies wins, so
 * CLICOLOR_FORCE=1 beats NO_COLOR=1.
 */
#include "core/pipeline/helpers/color.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace vornale::pipeline::helpers {

namespace {
std::atomic<bool> g_forced{false};

std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}
}  // namespace

bool stdout_colors_enabled() {
    if (g_forced.load()) return true;
    // env() turns an unset variable into empty text, hence the separate getenv: CLICOLOR_FORCE set
    // but empty still forces colour.
    if (std::getenv("CLICOLOR_FORCE") && env("CLICOLOR_FORCE") != "0") return true;
    if (!env("NO_COLOR").empty()) return false;
    if (std::getenv("CLICOLOR") && env("CLICOLOR") == "0") return false;
    if (env("TERM") == "dumb") return false;
    return ::isatty(1) == 1;
}

void force_stdout_colors() { g_forced.store(true); }

}  // namespace vornale::pipeline::helpers
