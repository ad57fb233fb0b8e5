// Strict-mode violations as the Python side reports them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornale {

enum class ViolationKind {
    BareAssert,
    BroadFixtureType,
    DictParametrize,
    InvalidModuleMark,
    MissingMarkReason,
    MissingReturnAnnotation,
    RegistrarInTestModule,
    SingleCaseParametrize,
    UnusedFixture,
    Unknown,
};

// "bare_assert", ...; any other text is Unknown.
ViolationKind violation_kind_from_text(std::string_view text);
std::string_view to_text(ViolationKind kind);

struct RawViolation {
    std::string node_id;
    ViolationKind kind = ViolationKind::Unknown;
    std::string detail;
    friend bool operator==(const RawViolation&, const RawViolation&) = default;
};

}  // namespace vornale
