// A diagnostic raised during a run, shown in the end-of-run diagnostics block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

enum class Severity { Error, Warning, Notice };

struct DiagnosticEntry {
    Severity severity = Severity::Warning;
    std::string context;  // a dotted code such as "doctest.coverage.stale-scope", or a phrase
    std::string message;
    std::optional<std::string> file;
    std::optional<std::uint64_t> line;
    friend bool operator==(const DiagnosticEntry&, const DiagnosticEntry&) = default;
};

}  // namespace vornale
