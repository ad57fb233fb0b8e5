/*
 * Writes a failure as plain text without colour, with the locations first and the message last in
 * one string.
 */
#include "report/failure_text.hpp"

#include <fmt/format.h>

#include "report/portable.hpp"

namespace vornale::report {

std::string failure_text(const FailureDiagnostic& d, std::string_view rootdir) {
    std::string out;
    for (const auto& f : d.frames) {
        out += fmt::format("{}:{}: in {}\n", root_relative(f.file, rootdir), f.lineno, f.name);
        if (!f.line.empty()) out += fmt::format("    {}\n", f.line);
    }
    if (d.frames.empty() && !d.file.empty()) {
        out += fmt::format("{}:{}\n", root_relative(d.file, rootdir), d.lineno);
        if (!d.source_line.empty()) out += fmt::format("    {}\n", d.source_line);
    }
    // A blank line parts the locations from the message; if no location was written, the text
    // begins with the message itself.
    if (!out.empty()) out += '\n';
    out += d.message;
    return out;
}

}  // namespace vornale::report
