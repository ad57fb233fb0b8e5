// The lines a worker prints: results, and the envelope, diagnostic, trace and salvage views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/diagnostic.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "protocol/json_reader.hpp"

namespace vornale::protocol {

inline constexpr std::uint32_t kProtocolVersion = 7;

// The eight outcomes a result line may carry, in declared order.
enum class WireOutcome { Passed, Failed, Error, Skipped, Warned, XFailed, XPassed, Timeout };

// One result line as read. Members that the outcome's variant does not have keep their defaults.
struct WireResult {
    WireOutcome outcome = WireOutcome::Passed;
    std::string node_id;
    double duration_ms = 0;
    std::uint32_t protocol_version = 0;
    std::string message;
    std::string file;
    std::optional<std::uint64_t> lineno;
    std::string source_line;
    std::vector<Frame> frames;
    std::string left;
    std::string right;
    std::string op;
    std::vector<FieldDiff> field_diffs;
    std::vector<std::uint64_t> no_message_lines;  // on a line, those above 0 are kept
    bool strict = false;
    // The line's envelope, read in the same pass: its seal (empty without one, when it is no text, or
    // when the line gives it twice), and whether it names a type at all.
    std::string seal;
    bool typed = false;

    static ReadResult<WireResult> deserialize(std::string_view line);
};

struct WireEnvelope {
    std::string type = "result";
    // The worker's seal (see `TaskSettings`); empty when the line carries none.
    std::string seal;
    static ReadResult<WireEnvelope> deserialize(std::string_view line);
};

struct WireDiagnostic {
    std::string severity;
    std::string context;
    std::string message;
    std::string file;
    std::uint32_t lineno = 0;
    static ReadResult<WireDiagnostic> deserialize(std::string_view line);
    DiagnosticEntry into_entry() &&;
};

struct WireTrace {
    std::string level;
    std::string module;
    std::string message;
    static ReadResult<WireTrace> deserialize(std::string_view line);
};

struct WireMinimal {
    std::string node_id;
    double duration_ms = 0;
    static ReadResult<WireMinimal> deserialize(std::string_view line);
};

}  // namespace vornale::protocol
