// One road from a test's reported result to a TestOutcome, for worker lines and in-process runs.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/types/outcome.hpp"
#include "protocol/wire.hpp"

namespace vornale::protocol {

namespace raw {
struct Passed { std::vector<std::uint64_t> no_message_lines; };
struct Failed {
    std::string message, file;
    std::uint64_t lineno = 0;
    std::string source_line;
    std::vector<Frame> frames;
    std::string left, right, op;
    std::vector<FieldDiff> field_diffs;
};
struct Error {
    std::string message, file;
    std::uint64_t lineno = 0;
    std::string source_line;
    std::vector<Frame> frames;
};
struct Skipped { std::string message; };
struct Warned { std::string message; std::vector<std::uint64_t> no_message_lines; };
struct XFailed { std::string message; };
struct XPassed { bool strict = false; };
struct Timeout { std::string message; };
}  // namespace raw

using RawOutcome = std::variant<raw::Passed, raw::Failed, raw::Error, raw::Skipped, raw::Warned, raw::XFailed,
                                raw::XPassed, raw::Timeout>;

TestOutcome into_test_outcome(RawOutcome raw);
// Keeps the line numbers above 0.
std::vector<std::uint64_t> filter_tips(const std::vector<std::int64_t>& lines);
// The outcome the record's members describe; never fails.
TestOutcome outcome_of(WireResult&& result);
// (node id, outcome, duration); never fails.
std::tuple<NodeId, TestOutcome, DurationMs> into_outcome(WireResult result);

// An error outcome carrying only a message (substitutes and salvaged lines).
TestOutcome error_outcome(std::string message);

}  // namespace vornale::protocol
