// A diagnostic raised during a run, shown in the end-of-run diagnostics block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

// Ordered by weight: consumers that sort by severity put errors first.
enum class Severity : std::uint8_t { Error, Warning, Notice };

struct DiagnosticEntry {
    Severity severity = Severity::Warning;
    std::string context;  // a dotted code such as "doctest.coverage.stale-scope", or a phrase
    std::string message;
    std::optional<std::string> file;
    std::optional<std::uint64_t> line;

    // From the texts of a worker line or of the Python session. Never fails: a severity other than
    // exactly "error" or "warning" is a notice, an empty file and line 0 are absent.
    static DiagnosticEntry from_wire(std::string_view severity, std::string_view context, std::string message,
                                     std::string_view file, std::uint32_t line) {
        DiagnosticEntry entry;
        entry.severity = severity == "error"     ? Severity::Error
                         : severity == "warning" ? Severity::Warning
                                                 : Severity::Notice;
        entry.context = std::string(context);
        entry.message = std::move(message);
        if (!file.empty()) entry.file = std::string(file);
        if (line != 0) entry.line = line;
        return entry;
    }

    friend bool operator==(const DiagnosticEntry&, const DiagnosticEntry&) = default;
};

}  // namespace vornale
