/*
 * Converts outcome kinds to and from text and JSON, and answers questions about a test's outcome
 * or a collection error from the variant case it holds. The kind is the variant's index, so the
 * enum, the text table and the variant must keep one order.
 */
#include "core/types/outcome.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/pass_error.hpp"

namespace vornale {

namespace {
// Indexed by OutcomeKind's value, so a text must stand at its kind's position.
constexpr std::array<std::string_view, 10> kKindTexts{"passed", "failed", "error",   "skipped", "warned",
                                                      "xfailed", "xpassed", "timeout", "flaky",   "unknown"};
}

std::string_view to_text(OutcomeKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

OutcomeKind outcome_kind_from_text(std::string_view text) {
    // Stops before "unknown", which the fallback below gives anyway.
    for (size_t i = 0; i < 9; ++i)
        if (kKindTexts[i] == text) return static_cast<OutcomeKind>(i);
    return OutcomeKind::Unknown;
}

void to_json(nlohmann::ordered_json& out, OutcomeKind kind) { out = std::string(to_text(kind)); }

void to_json(nlohmann::ordered_json& out, std::optional<OutcomeKind> kind) {
    if (kind)
        to_json(out, *kind);
    else
        out = nullptr;
}

std::expected<OutcomeKind, std::string> outcome_kind_from_json(const nlohmann::ordered_json& value) {
    if (!value.is_string()) return std::unexpected(std::string("an outcome kind must be a string"));
    return outcome_kind_from_text(value.get_ref<const std::string&>());
}

std::expected<std::optional<OutcomeKind>, std::string> optional_outcome_kind_from_json(
    const nlohmann::ordered_json& value) {
    // Null means no kind at all, which differs from Unknown, the reading of an unrecognised
    // string.
    if (value.is_null()) return std::optional<OutcomeKind>();
    auto kind = outcome_kind_from_json(value);
    if (!kind) return pass_error(kind);
    return std::optional<OutcomeKind>(*kind);
}

bool TestOutcome::is_failure() const noexcept {
    switch (kind()) {
        case OutcomeKind::Failed:
        case OutcomeKind::Error:
        case OutcomeKind::Timeout: return true;
        // An unexpected pass counts as a failure only when strict.
        case OutcomeKind::XPassed: return std::get<outcome::XPassed>(value).strict;
        default: return false;
    }
}

// The pointer leads into this outcome and dangles once the outcome is destroyed or given another
// value.
const FailureDiagnostic* TestOutcome::diagnostic() const noexcept {
    if (auto* f = std::get_if<outcome::Failed>(&value)) return &*f->diagnostic;
    if (auto* e = std::get_if<outcome::Error>(&value)) return &*e->diagnostic;
    return nullptr;
}

// Being an Error, it counts as a failure and has a diagnostic, with no file or frames.
TestOutcome TestOutcome::crashed_sentinel() {
    FailureDiagnostic d;
    d.message = "Worker subprocess exited unexpectedly";
    return {outcome::Error{BoxedDiagnostic(std::move(d))}};
}

const std::string* CollectError::path() const noexcept {
    if (auto* f = std::get_if<collect_error::File>(&value)) return &f->path;
    return nullptr;
}

std::string CollectError::text() const {
    if (auto* f = std::get_if<collect_error::File>(&value)) return "collection error in " + f->path + ":\n" + f->message;
    // With only two cases, what is not File must be Message; a third case would make this std::get
    // throw.
    return std::get<collect_error::Message>(value).text;
}

}  // namespace vornale
