// The banner of the `env` subcommand: version, interpreter, compiler and operating system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornale::pipeline::helpers {

// Four lines without a final line break.
std::string env_string();

// The operating-system line's value from the text of /etc/os-release (none: unreadable).
std::string os_description(const std::optional<std::string>& os_release);

}  // namespace vornale::pipeline::helpers
