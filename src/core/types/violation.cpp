/*
 * Maps violation kinds to their texts and back, using the position in one table as the enum value.
 */
#include "core/types/violation.hpp"

#include <array>

namespace vornale {

namespace {
// Must keep the order of ViolationKind. Unknown comes right after the last entry, so its index 9
// falls outside the table.
constexpr std::array<std::string_view, 9> kTexts{
    "bare_assert",          "broad_fixture_type",        "dict_parametrize",
    "invalid_module_mark",  "missing_mark_reason",       "missing_return_annotation",
    "registrar_in_test_module", "single_case_parametrize", "unused_fixture",
};
}

ViolationKind violation_kind_from_text(std::string_view text) {
    for (size_t i = 0; i < kTexts.size(); ++i)
        if (kTexts[i] == text) return static_cast<ViolationKind>(i);
    return ViolationKind::Unknown;
}

std::string_view to_text(ViolationKind kind) {
    auto i = static_cast<size_t>(kind);
    return i < kTexts.size() ? kTexts[i] : std::string_view("unknown");
}

}  // namespace vornale
