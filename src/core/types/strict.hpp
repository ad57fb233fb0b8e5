// Strict-mode checks: the typed violations made from the raw findings and the configuration, and
// the two texts shown for each (its line in the strict report, a test's failure message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types/node_id.hpp"
#include "core/types/violation.hpp"

namespace vornale::strict {

namespace per_test {
struct BareAssert { NodeId node_id; std::vector<std::uint64_t> lines; };
struct BroadFixtureType { NodeId node_id; std::string detail; };
struct DictParametrize { NodeId node_id; };
struct InvalidModuleMark { NodeId node_id; std::string detail; };
struct MissingMarkReason { NodeId node_id; std::string detail; };
struct MissingReturnAnnotation { NodeId node_id; std::string detail; };
struct RegistrarInTestModule { NodeId node_id; std::string detail; };
struct SingleCaseParametrize { NodeId node_id; };
struct UnusedFixture { NodeId node_id; std::string detail; };
}  // namespace per_test

// A rule broken by one test (or by the object its node id names, such as a fixture).
using PerTestViolation =
    std::variant<per_test::BareAssert, per_test::BroadFixtureType, per_test::DictParametrize,
                 per_test::InvalidModuleMark, per_test::MissingMarkReason, per_test::MissingReturnAnnotation,
                 per_test::RegistrarInTestModule, per_test::SingleCaseParametrize, per_test::UnusedFixture>;

// A marker that the `markers` setting registers without a description.
struct SuiteViolation {
    std::string marker;
};

struct StrictViolation {
    std::variant<PerTestViolation, SuiteViolation> value;

    // The node id of a per-test violation; none for a suite-level one.
    std::optional<std::string_view> node_id() const;
};

std::vector<StrictViolation> check_config(const std::vector<std::string>& undescribed);
// Unknown kinds are dropped; the order of the input is kept.
std::vector<StrictViolation> check_collected(std::vector<RawViolation> raw);
std::vector<const SuiteViolation*> suite_level(const std::vector<StrictViolation>& violations);
std::string format_violation_line(const StrictViolation& violation);
std::string per_test_error(const PerTestViolation& violation);

}  // namespace vornale::strict
