// The members of a test's result record, named once for both of its readings: the attributes of the
// executor's result object in process, and the members of a worker's result line. A new member is a
// new slot of `WireResult`, a row here, and a reading of its type in each reader when the type is new.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/wire.hpp"

namespace vornale::protocol {

// Where a member lands in the record; its type tells each reader how to read it.
using OutcomeSlot = std::variant<std::string WireResult::*, std::optional<std::uint64_t> WireResult::*,
                                 bool WireResult::*, std::vector<Frame> WireResult::*,
                                 std::vector<FieldDiff> WireResult::*, std::vector<std::uint64_t> WireResult::*>;

constexpr std::uint8_t outcome_bit(WireOutcome o) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(o)); }

struct OutcomeField {
    std::string_view name;
    OutcomeSlot slot;
    std::uint8_t outcomes;  // the outcomes that carry it, one `outcome_bit` each

    constexpr bool carried_by(WireOutcome o) const { return (outcomes & outcome_bit(o)) != 0; }
};

namespace outcome_fields_detail {
using W = WireOutcome;
inline constexpr std::uint8_t kDiagnostic = outcome_bit(W::Failed) | outcome_bit(W::Error);
inline constexpr std::uint8_t kMessage = kDiagnostic | outcome_bit(W::Skipped) | outcome_bit(W::Warned) |
                                         outcome_bit(W::XFailed) | outcome_bit(W::Timeout);
inline constexpr std::uint8_t kComparison = outcome_bit(W::Failed);
inline constexpr std::uint8_t kLines = outcome_bit(W::Passed) | outcome_bit(W::Warned);
}  // namespace outcome_fields_detail

// Besides node_id, duration_ms and protocol_version, which every result line has and an in-process
// result does not. In the order the in-process reader asks for them (the first missing one is the
// one its error names).
inline constexpr std::array<OutcomeField, 11> kOutcomeFields = [] {
    using namespace outcome_fields_detail;
    using R = WireResult;
    return std::array<OutcomeField, 11>{{
        {"message", &R::message, kMessage},
        {"file", &R::file, kDiagnostic},
        {"lineno", &R::lineno, kDiagnostic},
        {"source_line", &R::source_line, kDiagnostic},
        {"left", &R::left, kComparison},
        {"right", &R::right, kComparison},
        {"op", &R::op, kComparison},
        {"frames", &R::frames, kDiagnostic},
        {"field_diffs", &R::field_diffs, kComparison},
        {"no_message_lines", &R::no_message_lines, kLines},
        {"strict", &R::strict, outcome_bit(WireOutcome::XPassed)},
    }};
}();

// The outcomes by the status text both readings use, in `WireOutcome`'s order.
inline constexpr std::array<std::string_view, 8> kOutcomeTexts{"passed",  "failed",  "error",   "skipped",
                                                               "warned",  "xfailed", "xpassed", "timeout"};

constexpr std::optional<WireOutcome> outcome_named(std::string_view text) {
    for (std::size_t i = 0; i < kOutcomeTexts.size(); ++i)
        if (kOutcomeTexts[i] == text) return static_cast<WireOutcome>(i);
    return std::nullopt;
}

constexpr const OutcomeField* outcome_field(std::string_view name) {
    for (const auto& field : kOutcomeFields)
        if (field.name == name) return &field;
    return nullptr;
}

}  // namespace vornale::protocol
