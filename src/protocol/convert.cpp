#include "protocol/convert.hpp"

namespace vornale::protocol {

namespace {
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
}  // namespace

TestOutcome into_test_outcome(RawOutcome raw) {
    return std::visit(
        Overload{
            [](raw::Passed&& p) { return TestOutcome{outcome::Passed{AssertLines(std::move(p.no_message_lines))}}; },
            [](raw::Failed&& f) {
                FailureDiagnostic d{std::move(f.message), std::move(f.file), f.lineno, std::move(f.source_line),
                                    std::move(f.frames),
                                    ComparisonDetail{std::move(f.left), std::move(f.right), std::move(f.op),
                                                     std::move(f.field_diffs)}};
                return TestOutcome{outcome::Failed{BoxedDiagnostic(std::move(d))}};
            },
            [](raw::Error&& e) {
                FailureDiagnostic d{std::move(e.message), std::move(e.file), e.lineno, std::move(e.source_line),
                                    std::move(e.frames), std::nullopt};
                return TestOutcome{outcome::Error{BoxedDiagnostic(std::move(d))}};
            },
            [](raw::Skipped&& s) { return TestOutcome{outcome::Skipped{std::move(s.message)}}; },
            [](raw::Warned&& w) {
                return TestOutcome{outcome::Warned{std::move(w.message), AssertLines(std::move(w.no_message_lines))}};
            },
            [](raw::XFailed&& x) { return TestOutcome{outcome::XFailed{std::move(x.message)}}; },
            [](raw::XPassed&& x) { return TestOutcome{outcome::XPassed{x.strict}}; },
            [](raw::Timeout&& t) { return TestOutcome{outcome::Timeout{std::move(t.message)}}; },
        },
        std::move(raw));
}

std::vector<std::uint64_t> filter_tips(const std::vector<std::int64_t>& lines) {
    std::vector<std::uint64_t> out;
    for (auto l : lines)
        if (l > 0) out.push_back(static_cast<std::uint64_t>(l));
    return out;
}

TestOutcome outcome_of(WireResult&& r) {
    RawOutcome raw;
    std::uint64_t line = r.lineno.value_or(0);
    switch (r.outcome) {
        case WireOutcome::Passed: raw = raw::Passed{std::move(r.no_message_lines)}; break;
        case WireOutcome::Failed:
            raw = raw::Failed{std::move(r.message), std::move(r.file), line, std::move(r.source_line),
                              std::move(r.frames), std::move(r.left), std::move(r.right), std::move(r.op),
                              std::move(r.field_diffs)};
            break;
        case WireOutcome::Error:
            raw = raw::Error{std::move(r.message), std::move(r.file), line, std::move(r.source_line), std::move(r.frames)};
            break;
        case WireOutcome::Skipped: raw = raw::Skipped{std::move(r.message)}; break;
        case WireOutcome::Warned: raw = raw::Warned{std::move(r.message), std::move(r.no_message_lines)}; break;
        case WireOutcome::XFailed: raw = raw::XFailed{std::move(r.message)}; break;
        case WireOutcome::XPassed: raw = raw::XPassed{r.strict}; break;
        case WireOutcome::Timeout: raw = raw::Timeout{std::move(r.message)}; break;
    }
    return into_test_outcome(std::move(raw));
}

std::tuple<NodeId, TestOutcome, DurationMs> into_outcome(WireResult r) {
    NodeId id(r.node_id);
    double duration = r.duration_ms;
    return {std::move(id), outcome_of(std::move(r)), duration};
}

TestOutcome error_outcome(std::string message) {
    FailureDiagnostic d;
    d.message = std::move(message);
    return TestOutcome{outcome::Error{BoxedDiagnostic(std::move(d))}};
}

}  // namespace vornale::protocol
