// The result of one test, and problems found while collecting.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/types/item.hpp"
#include "core/types/node_id.hpp"

namespace vornale {

// The values are used as indexes into the text table in the .cpp file and must match the cases of
// TestOutcome::Variant. A new kind goes before Unknown, in all three places, and the loop bound in
// outcome_kind_from_text grows with it.
enum class OutcomeKind : std::uint8_t { Passed, Failed, Error, Skipped, Warned, XFailed, XPassed, Timeout, Flaky, Unknown };

// Takes a declared enumerator only, since the value indexes the table unchecked.
std::string_view to_text(OutcomeKind kind);
// Each of the nine known lower-case texts gives its kind; anything else gives Unknown.
OutcomeKind outcome_kind_from_text(std::string_view text);
void to_json(nlohmann::ordered_json& out, OutcomeKind kind);
// An absent kind is written as null, and optional_outcome_kind_from_json reads it back as absent.
void to_json(nlohmann::ordered_json& out, std::optional<OutcomeKind> kind);
// Fails only when the value is not a string; an unrecognised string is no error and gives Unknown.
std::expected<OutcomeKind, std::string> outcome_kind_from_json(const nlohmann::ordered_json& value);
std::expected<std::optional<OutcomeKind>, std::string> optional_outcome_kind_from_json(const nlohmann::ordered_json& value);

// One stack entry of a failure, with the local variables captured for it as texts.
struct Frame {
    std::string file;
    LineNo lineno = 0;
    std::string name;
    std::string line;
    std::vector<LocalVar> locals;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The two sides of a failed comparison as texts, with its operator and any differences field by
// field.
struct ComparisonDetail {
    std::string left;
    std::string right;
    std::string op;
    std::vector<FieldDiff> field_diffs;
    friend bool operator==(const ComparisonDetail&, const ComparisonDetail&) = default;
};

// Only the message lacks a default initialiser; a diagnostic may carry nothing else, as
// crashed_sentinel's does. `comparison` is absent when there is no comparison to show.
struct FailureDiagnostic {
    std::string message;
    std::string file{};
    LineNo lineno = 0;
    std::string source_line{};
    std::vector<Frame> frames{};
    std::optional<ComparisonDetail> comparison{};
    friend bool operator==(const FailureDiagnostic&, const FailureDiagnostic&) = default;
};

// An owning pointer that copies deeply, so outcomes copy like values.
class BoxedDiagnostic {
public:
    // A default box still owns an empty diagnostic, so it can be dereferenced at once.
    BoxedDiagnostic() : p_(std::make_unique<FailureDiagnostic>()) {}
    BoxedDiagnostic(FailureDiagnostic d) : p_(std::make_unique<FailureDiagnostic>(std::move(d))) {}
    // Dereferences the source, so a box that has been moved from must not be copied.
    BoxedDiagnostic(const BoxedDiagnostic& o) : p_(std::make_unique<FailureDiagnostic>(*o.p_)) {}
    // Moving leaves the source with a null pointer. Until it is assigned again, it may only be
    // destroyed or assigned to; reading or comparing it is undefined.
    BoxedDiagnostic(BoxedDiagnostic&&) noexcept = default;
    BoxedDiagnostic& operator=(const BoxedDiagnostic& o) {
        // The new copy is made before the old one is released, so assigning a box to itself keeps
        // its contents, and a failed allocation leaves the box as it was.
        p_ = std::make_unique<FailureDiagnostic>(*o.p_);
        return *this;
    }
    BoxedDiagnostic& operator=(BoxedDiagnostic&&) noexcept = default;
    const FailureDiagnostic& operator*() const { return *p_; }
    const FailureDiagnostic* operator->() const { return p_.get(); }
    FailureDiagnostic& operator*() { return *p_; }
    FailureDiagnostic* operator->() { return p_.get(); }
    // Compares the diagnostics, not the pointers, so a copy equals its source.
    friend bool operator==(const BoxedDiagnostic& a, const BoxedDiagnostic& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<FailureDiagnostic> p_;
};

// Lines of asserts without a message; an empty list is never stored (absent instead).
class AssertLines {
public:
    AssertLines() = default;
    // An empty list leaves `lines_` unset, so it compares equal to a default AssertLines and
    // present() is false. A list of {12} is stored and present() is true.
    AssertLines(std::vector<LineNo> lines) {
        if (!lines.empty()) lines_ = std::move(lines);
    }
    const std::optional<std::vector<LineNo>>& get() const noexcept { return lines_; }
    bool present() const noexcept { return lines_.has_value(); }
    friend bool operator==(const AssertLines&, const AssertLines&) = default;

private:
    std::optional<std::vector<LineNo>> lines_;
};

namespace outcome {
struct Passed { AssertLines no_message_lines; friend bool operator==(const Passed&, const Passed&) = default; };
// The box keeps the large diagnostic on the heap, so the variant does not grow to its size for the
// other outcomes.
struct Failed { BoxedDiagnostic diagnostic; friend bool operator==(const Failed&, const Failed&) = default; };
struct Error { BoxedDiagnostic diagnostic; friend bool operator==(const Error&, const Error&) = default; };
struct Skipped { std::string reason; friend bool operator==(const Skipped&, const Skipped&) = default; };
// Carries the same assert lines as Passed, since a test that warned can have asserts without a
// message too.
struct Warned { std::string message; AssertLines no_message_lines; friend bool operator==(const Warned&, const Warned&) = default; };
struct XFailed { std::string reason; friend bool operator==(const XFailed&, const XFailed&) = default; };
// `strict` decides whether is_failure counts this outcome as a failure.
struct XPassed { bool strict = false; friend bool operator==(const XPassed&, const XPassed&) = default; };
struct Timeout { std::string message; friend bool operator==(const Timeout&, const Timeout&) = default; };
// `retries`: the retry attempts it took to pass (0 when not known).
struct Flaky { std::string message; OutcomeKind replaced = OutcomeKind::Failed; std::uint64_t retries = 0; friend bool operator==(const Flaky&, const Flaky&) = default; };
}  // namespace outcome

// Cases follow OutcomeKind's order (there is no case for Unknown).
struct TestOutcome {
    using Variant = std::variant<outcome::Passed, outcome::Failed, outcome::Error, outcome::Skipped, outcome::Warned,
                                 outcome::XFailed, outcome::XPassed, outcome::Timeout, outcome::Flaky>;
    // Made without a value, this holds the first case, Passed.
    Variant value;

    // The cast is right only while the cases stand in the enum's order: XPassed is case 6 here and
    // value 6 there. It can never give Unknown.
    OutcomeKind kind() const noexcept { return static_cast<OutcomeKind>(value.index()); }
    // Failed, Error, Timeout and a strict XPassed.
    bool is_failure() const noexcept;
    // The diagnostic of a Failed or Error outcome.
    const FailureDiagnostic* diagnostic() const noexcept;
    // Placeholder for a test whose worker died before reporting it.
    static TestOutcome crashed_sentinel();
    friend bool operator==(const TestOutcome&, const TestOutcome&) = default;
};

// An outcome tied to its test, with the time in milliseconds.
struct ResolvedOutcome {
    NodeId node_id;
    TestOutcome outcome;
    DurationMs duration_ms = 0;
};

namespace collect_error {
struct File { std::string path; std::string message; friend bool operator==(const File&, const File&) = default; };
struct Message { std::string text; friend bool operator==(const Message&, const Message&) = default; };
}  // namespace collect_error

// Either an error tied to one file or a plain message. Build it with the two functions below, and
// use path() to tell them apart: it is null for a plain message.
struct CollectError {
    std::variant<collect_error::File, collect_error::Message> value;

    static CollectError file(std::string path, std::string message) {
        return {collect_error::File{std::move(path), std::move(message)}};
    }
    static CollectError message(std::string text) { return {collect_error::Message{std::move(text)}}; }
    // The path of a per-file error.
    const std::string* path() const noexcept;
    // For a file error, "collection error in ", the path, a colon and the message on the next
    // line; for a plain message, its text unchanged.
    std::string text() const;
    friend bool operator==(const CollectError&, const CollectError&) = default;
};

}  // namespace vornale
