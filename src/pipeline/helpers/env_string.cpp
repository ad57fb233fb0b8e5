/*
 * Assembles the banner from constants fixed at build time, the interpreter's version number and
 * the system's release file, which is read anew on each call; when that file gives no name, the
 * last line falls back to a plain one.
 */
#include "pipeline/helpers/env_string.hpp"

#include <Python.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config/cli/mod.hpp"
#include "config/cli/parser.hpp"
#include "core/text/utf8.hpp"

namespace vornale::pipeline::helpers {

namespace {

constexpr std::string_view kArch = "x86_64";

// Text that is not valid UTF-8 counts as unreadable, so it never reaches the banner.
std::optional<std::string> read_os_release() {
    std::ifstream in("/etc/os-release", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buffer.str();
    if (!text::is_valid(text)) return std::nullopt;
    return text;
}

}  // namespace

// The first matching line wins: `PRETTY_NAME="Foo 12"` gives `Foo 12 x86_64`.
std::string os_description(const std::optional<std::string>& os_release) {
    if (os_release) {
        std::string_view text = *os_release;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.starts_with("PRETTY_NAME=")) {
                std::string_view value = line.substr(12);
                while (value.starts_with('"')) value.remove_prefix(1);
                while (value.ends_with('"')) value.remove_suffix(1);
                return fmt::format("{} {}", value, kArch);
            }
            // The last line may lack a line break; without this stop, `end + 1` would wrap to 0
            // and the loop would never advance.
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    }
    return fmt::format("Linux {}", kArch);
}

std::string env_string() {
    // One byte per part from the top: 0x030C04F0 reads as 3.12.4, and the lowest byte is left out.
    const unsigned long v = Py_Version;
    return fmt::format("vornale: {} (git: unknown)\npython: {}.{}.{}\n{}: {}\nos: {}", config::cli::kVersion,
                       (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, config::cli::compiler_short_name(),
                       __VERSION__, os_description(read_os_release()));
}

}  // namespace vornale::pipeline::helpers
