#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vornale::report {

// Writes the whole content through a temporary file beside the target and renames it over the
// target, so a reader never sees half a report. The error is the system's text.
std::expected<void, std::string> write_whole_file(const std::string& path, std::string_view content);

}  // namespace vornale::report
